// The DOM value, binding one value to a type (command arguments), and the compact writer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json.h"

namespace {

// Three variants bound by name through the Enum specialization below.
enum class Environment { production, staging, local };

}  // namespace

// The words are listed in enumerator order, and the unknown-variant text expected below lists them
// in this same order.
template <>
struct bv::json::Enum<Environment> {
  static constexpr std::array<std::string_view, 3> words = {"production", "staging", "local"};
};

namespace {

using bv::json::Kind;
using bv::json::NumberKind;
using bv::json::Value;

TEST(Value, KeepsMemberOrderNumberTextAndKinds) {
  // The number texts cover each NumberKind: 3.50 and 1E2 keep their spelling, -0 and 2^64 read as
  // floating, and -2^63 reads as a negative integer. The key "b" appears twice.
  auto v = bv::json::parse(
      R"( {"b": [1, -2, 3.50, 1E2, -0, 18446744073709551616, -9223372036854775808], "a": "x", "b": true} )");
  ASSERT_TRUE(v) << v.error().text;
  ASSERT_TRUE(v->is_object());
  // Three members, because the duplicate "b" is kept as read rather than merged.
  ASSERT_EQ(v->as_object().size(), 3u);
  EXPECT_EQ(v->as_object()[0].key, "b");
  EXPECT_EQ(v->as_object()[1].key, "a");
  // The last of two equal keys wins a lookup.
  ASSERT_NE(v->find("b"), nullptr);
  // The later "b" (true) wins over the first one (an array).
  EXPECT_TRUE(v->find("b")->is_bool());
  EXPECT_EQ(v->find("c"), nullptr);

  const auto& nums = v->as_object()[0].value.as_array();
  ASSERT_EQ(nums.size(), 7u);
  EXPECT_EQ(nums[0].number_kind(), NumberKind::unsigned_integer);
  EXPECT_EQ(nums[0].as_u64(), 1u);
  EXPECT_EQ(nums[1].number_kind(), NumberKind::negative_integer);
  EXPECT_EQ(nums[1].as_i64(), -2);
  EXPECT_EQ(nums[2].number_kind(), NumberKind::floating);
  EXPECT_EQ(nums[2].number_text(), "3.50");
  EXPECT_EQ(nums[2].as_double(), 3.5);
  EXPECT_EQ(nums[3].number_text(), "1E2");
  // -0 has no negative integer form and 2^64 is past 2^64-1, so both are floating.
  EXPECT_EQ(nums[4].number_kind(), NumberKind::floating);
  EXPECT_EQ(nums[5].number_kind(), NumberKind::floating);
  EXPECT_EQ(nums[5].as_u64(), std::nullopt);
  // -2^63 is the one negative integer whose magnitude exceeds INT64_MAX and still fits.
  EXPECT_EQ(nums[6].as_i64(), INT64_MIN);

  // Written compactly, numbers as they were read, members in order.
  EXPECT_EQ(
      bv::json::write(*v),
      R"({"b":[1,-2,3.50,1E2,-0,18446744073709551616,-9223372036854775808],"a":"x","b":true})");
}

TEST(Value, BuildsValues) {
  // The value starts as null, and the first set turns it into an object.
  Value v;
  v.set("name", Value::string("a\"b"));
  v.set("n", Value::number(std::uint64_t{42}));
  v.set("neg", Value::number(-7));
  v.set("f", Value::number(0.5));
  // set returns the stored member value, so push_back appends to that array in place.
  v.set("list", Value::array()).push_back(Value::boolean(false));
  v.set("name", Value::string("c"));  // replaces in place
  v.set("none", Value::null());
  EXPECT_EQ(bv::json::write(v),
            R"({"name":"c","n":42,"neg":-7,"f":0.5,"list":[false],"none":null})");
  // The round trip compares numbers by text, so 0.5 written as "0.5" reads back equal.
  EXPECT_EQ(*bv::json::parse(bv::json::write(v)), v);
  // 1e300 has 301 integer digits, past the 21-digit limit, so the exponent form is used.
  EXPECT_EQ(bv::json::write(Value::number(1e300)), "1e300");
  // A whole double keeps ".0", which marks it as floating.
  EXPECT_EQ(bv::json::write(Value::number(2.0)), "2.0");
}

TEST(Value, DomFailuresArePlaced) {
  // Columns count from 1 and point at the character where reading stopped, e.g. the `]` after `1,`
  // is column 4. The end-of-input cases point at the last character read.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[\n  nul]", "expected ident at line 2 column 6"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& [doc, text] : cases) {
    auto v = bv::json::parse(doc);
    ASSERT_FALSE(v) << doc;
    EXPECT_EQ(v.error().text, text) << doc;
  }
}

// A failure inside a member of the outermost object names that member, however deep it lies;
// a failure in a key, between members or outside the object names none.
TEST(Value, DomFailuresNameTheOutermostMember) {
  // An unpaired surrogate escape in the value of modId names modId, but the same escape inside a
  // key names nothing. A missing colon after "b" names b. The decoded key keeps its accented
  // letter as UTF-8, and an array at the top level names nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"simulator":"BV","modId":"a\ud800b"})", "modId"},
      {R"({"a":1,"b":{"c":[1,{"d":tru}]}})", "b"},
      {R"({"a":1,"b" 2})", "b"},
      {R"({"k\u00e9y":[1,]})", "k\xc3\xa9y"},
      {R"({"a":1,"b\ud800":2})", ""},
      {R"({"a":1,})", ""},
      {R"({"a":1} x)", ""},
      {R"([{"a":x}])", ""},
  };
  for (const auto& [doc, member] : cases) {
    // read_detailed returns the ReadError itself, including its member field.
    auto v = bv::json::read_detailed<Value>(doc);
    ASSERT_FALSE(v) << doc;
    EXPECT_EQ(v.error().member, member) << doc;
  }
}

// Command arguments are bound one value at a time; the mismatch text has no position.
TEST(FromValue, DescribesMismatches) {
  // One object holds every sample argument, and each check below takes one member of it.
  auto args = bv::json::parse(
      R"({"yes":"yes","t":true,"n":null,"env":"staging","bad":"x","num":5,"neg":-1,"big":4294967296,"f":1.5,"list":[1],"obj":{"local":null},"two":{"local":null,"staging":null}})");
  ASSERT_TRUE(args);
  // Each key passed here is present in args, so the pointer is used without a check.
  auto at = [&](const char* key) { return *args->find(key); };

  EXPECT_EQ(*bv::json::from_value<bool>(at("t")), true);
  EXPECT_EQ(bv::json::from_value<bool>(at("yes")).error().text,
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(bv::json::from_value<std::string>(at("n")).error().text,
            "invalid type: null, expected a string");
  EXPECT_EQ(bv::json::from_value<std::string>(at("list")).error().text,
            "invalid type: sequence, expected a string");
  // For an optional, null binds to nullopt; anything else goes to the inner type and keeps its
  // failure text.
  EXPECT_EQ(bv::json::from_value<std::optional<std::string>>(at("n")).value(), std::nullopt);
  EXPECT_EQ(bv::json::from_value<std::optional<std::string>>(at("yes")).value(), "yes");
  EXPECT_EQ(bv::json::from_value<std::optional<std::string>>(at("t")).error().text,
            "invalid type: boolean `true`, expected a string");

  EXPECT_EQ(*bv::json::from_value<Environment>(at("env")), Environment::staging);
  // A map with a single key also names a variant, while a map with two keys is refused.
  EXPECT_EQ(*bv::json::from_value<Environment>(at("obj")), Environment::local);
  EXPECT_EQ(bv::json::from_value<Environment>(at("bad")).error().text,
            "unknown variant `x`, expected one of `production`, `staging`, `local`");
  EXPECT_EQ(bv::json::from_value<Environment>(at("num")).error().text,
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(bv::json::from_value<Environment>(at("two")).error().text,
            "invalid value: map, expected map with a single key");

  EXPECT_EQ(*bv::json::from_value<std::uint32_t>(at("num")), 5u);
  // A whole number out of range is an invalid value, while a fraction or a string is an invalid
  // type.
  EXPECT_EQ(bv::json::from_value<std::uint32_t>(at("big")).error().text,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*bv::json::from_value<std::uint64_t>(at("big")), 4294967296u);
  EXPECT_EQ(bv::json::from_value<std::uint64_t>(at("neg")).error().text,
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(bv::json::from_value<std::uint64_t>(at("f")).error().text,
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(bv::json::from_value<std::uint64_t>(at("yes")).error().text,
            "invalid type: string \"yes\", expected u64");
}

// The same binding straight from text keeps the message and the place apart.
TEST(FromText, GivesMessageAndPlace) {
  // Binding from text gives the same message plus a place: column 5 is the closing quotation mark
  // of the five-character document.
  auto r = bv::json::read_detailed<bool>("\"yes\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_EQ(r.error().column, 5u);
  EXPECT_EQ(bv::json::read_detailed<Environment>("\"x\"").error().message,
            "unknown variant `x`, expected one of `production`, `staging`, `local`");
  EXPECT_EQ(*bv::json::read<std::optional<std::string>>("null"), std::nullopt);
}

}  // namespace
