// Record binding: the reading rules of the stored record formats, through a test record shaped
// like the release manifest (and a state-like record for optional lists and pairs).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "json/manifest_record_testutil.h"

namespace {

using bv::json::testutil::Entry;
using bv::json::testutil::Manifest;
using bv::json::testutil::Method;

// A state-like record: renames is a list of string pairs, each read and written as a two-element
// array, and displaced is bound as optional, so a text without it leaves the list empty. The
// defaulted equality lets the tests compare a value with what it reads back as.
struct Slot {
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> displaced;
  friend bool operator==(const Slot&, const Slot&) = default;
};

// Nests a Slot as a whole record, so the failure cases below show where errors inside a nested
// record are placed; note reads as none when its key is absent and is written as null.
struct Outer {
  Slot slot;
  bool flag = false;
  std::optional<std::string> note;
  friend bool operator==(const Outer&, const Outer&) = default;
};

}  // namespace

// Binds Slot for reading and writing. The name is the word used in error texts such as "expected
// struct Slot with 2 elements". The tuple order is both the order of the array form and the order
// of written keys. The element count in that text counts both fields, although only the first is
// required.
template <>
struct bv::json::Record<Slot> {
  static constexpr std::string_view name = "Slot";
  static constexpr auto fields =
      std::tuple{field("renames", &Slot::renames), optional_field("displaced", &Slot::displaced)};
};

// This order, slot then flag then note, is the written order even when a text gives flag first;
// note is bound with plain field yet may still be absent.
template <>
struct bv::json::Record<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{
      field("slot", &Outer::slot), field("flag", &Outer::flag), field("note", &Outer::note)};
};

namespace {

using bv::json::read;
using bv::json::write;

// One manifest entry in object form with its keys in declared order; write gives exactly this text
// back, and later tests edit it by finding key spellings in it.
const std::string kEntry =
    R"({"path":"a/b.txt","size":5,"sha256":"00ff","crc32":7,"offset":0,"csize":5,"method":"store"})";

// Wraps an entries text in a manifest whose other fields are fixed and in declared order, so
// writing what is read equals the built text byte for byte; having no spaces keeps the column
// arithmetic in the failure tests simple.
std::string manifest_with(std::string_view entries) {
  return R"({"format":1,"modId":"m","releaseId":"r","fileId":"f","version":"1.0","archiveSize":10,"roots":["a"],"entries":)" +
         std::string(entries) + "}";
}

TEST(Record, ReadsAManifestAndWritesItBackEqual) {
  auto m = read<Manifest>(manifest_with("[" + kEntry + "]"));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->roots, std::vector<std::string>{"a"});
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries[0].method, Method::store);
  EXPECT_EQ(m->entries[0].crc32, 7u);
  std::string text = write(*m);
  // Equal text shows that write emits fields in declaration order, compactly, with the enumeration
  // as its plain word.
  EXPECT_EQ(text, manifest_with("[" + kEntry + "]"));
  auto again = read<Manifest>(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
  Manifest other = *m;
  other.entries[0].crc32 = 8;
  // One changed checksum is enough to make the values differ, so equality reaches into the entries
  // and not only the header.
  EXPECT_NE(*read<Manifest>(write(other)), *m);
}

// The edge cases of the manifest format, with their exact texts.
TEST(Record, ManifestEdgeCases) {
  const std::string ok = manifest_with("[" + kEntry + "]");

  // An undeclared key is skipped and not written again.
  std::string extra = ok;
  // Inserted right after the opening brace, so the unknown key comes first and its nested object,
  // array and null must all be skipped before the declared keys are reached.
  extra.insert(1, R"("note":{"deep":[1,2,{"x":null}]},)");
  auto m = read<Manifest>(extra);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(write(*m), ok);

  // Whitespace around the record is fine; a second value is not.
  EXPECT_TRUE(read<Manifest>(" \r\n\t" + ok + " \n"));
  // The first value ends at column ok.size(); the space is at ok.size()+1 and the second brace at
  // ok.size()+2, which is the column the error names.
  auto two = read<Manifest>(ok + " {}");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text,
            "trailing characters at line 1 column " + std::to_string(ok.size() + 2));

  // Empty roots and entries are read.
  auto empty =
      read<Manifest>(manifest_with("[]").replace(manifest_with("[]").find("[\"a\"]"), 5, "[]"));
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->roots.empty());
  EXPECT_TRUE(empty->entries.empty());

  // The array form: eight values in order are a manifest; seven are too few.
  const std::string eight =
      R"([1,"m","r","f","1.0",10,["a"],[["a/b.txt",5,"00ff",7,0,5,"store"]]])";
  // The array form gives the same value as the object form, with the nested entry written as a
  // seven-element array.
  auto arr = read<Manifest>(eight);
  ASSERT_TRUE(arr) << arr.error().text;
  EXPECT_EQ(*arr, *read<Manifest>(ok));
  const std::string seven = R"([1,"m","r","f","1.0",10,["a"]])";
  auto short_form = read<Manifest>(seven);
  ASSERT_FALSE(short_form);
  // In the seven-value text the closing bracket sits at column 30, so a too-short array is
  // reported where it ends.
  EXPECT_EQ(short_form.error().text,
            "invalid length 7, expected struct Manifest with 8 elements at line 1 column 30");
  // Nine values: the comma is at column 30, the space at 31 and the ninth value at 32, so an extra
  // element is reported as trailing characters where it begins.
  auto long_form = read<Manifest>(R"([1,"m","r","f","1.0",10,[],[], 9])");
  ASSERT_FALSE(long_form);
  EXPECT_EQ(long_form.error().text, "trailing characters at line 1 column 32");

  // Missing fields are named in declaration order.
  std::string no_entries = ok.substr(0, ok.find(",\"entries\"")) + "}";
  EXPECT_EQ(read<Manifest>(no_entries).error().text,
            "missing field `entries` at line 1 column " + std::to_string(no_entries.size()));
  std::string neither = no_entries;
  // Erasing from index 1 up to the modId key removes "format":1, so both format and entries are
  // missing; the error names only format, the first in declaration order.
  neither.erase(1, neither.find("\"modId\"") - 1);
  EXPECT_EQ(read<Manifest>(neither).error().text,
            "missing field `format` at line 1 column " + std::to_string(neither.size()));
}

TEST(Record, KeysAreMatchedByTheirDecodedText) {
  // Keys in declared order are taken without decoding them when the text is the key itself; any
  // other spelling goes the long way and must give the same answers.
  auto with_key = [](std::string_view key, std::string_view spelling) {
    // find takes the first match; the quoted "size" does not occur inside "csize" because of the
    // leading quote, so only the real key is replaced.
    std::string doc = kEntry;
    doc.replace(doc.find(key), key.size(), spelling);
    return read<Entry>(doc);
  };
  auto escaped = with_key(R"("size")", R"("s\u0069ze")");
  ASSERT_TRUE(escaped) << escaped.error().text;
  EXPECT_EQ(*escaped, *read<Entry>(kEntry));
  // Each near miss is an unknown key and is skipped, so the entry lacks size and fails on that
  // instead.
  for (std::string_view other : {R"("siz")", R"("sizes")", R"("Size")", R"("size ")"}) {
    auto r = with_key(R"("size")", other);
    ASSERT_FALSE(r) << other;
    EXPECT_TRUE(r.error().text.starts_with("missing field `size` at line 1 column ")) << other;
  }
  // Once decoded, the plain and escaped spellings are the same key, so the second counts as a
  // duplicate rather than as an unknown key.
  auto twice = with_key(R"("size":5)", R"("size":5,"s\u0069ze":6)");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text.starts_with("duplicate field `size`")) << twice.error().text;
}

// A failing document and the exact error text it must produce, place included.
struct Failure {
  std::string_view doc;
  std::string_view text;
};

// Texts and places of failures, read as an Entry unless the document says otherwise.
TEST(Record, FailureTextsAndPlaces) {
  // Worked places: in the first case the second "size" key closes at column 27, and a missing
  // field is placed at the closing brace, which is column 12 for {"path":"p"}. Reading stops at
  // the first error, so fields missing from a document that already failed are not named. Numbers
  // with a fraction or exponent are floating point even when integral, an integer too large for
  // u64 is shown as floating point too, and 1e400 is out of range altogether.
  const Failure entry_cases[] = {
      {R"({"path":"p","size":1,"size":2})", "duplicate field `size` at line 1 column 27"},
      {R"({"path":"p"})", "missing field `size` at line 1 column 12"},
      {"{\n  \"path\": \"p\"\n}", "missing field `size` at line 3 column 1"},
      {R"({"crc32":4294967295,"crc32":4294967296})", "duplicate field `crc32` at line 1 column 27"},
      {R"({"crc32":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"size":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
      {R"({"size":1e0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
      {R"({"size":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 10"},
      {R"({"size":2.5e-7})",
       "invalid type: floating point `2.5e-7`, expected u64 at line 1 column 14"},
      {R"({"size":15e9})",
       "invalid type: floating point `15000000000.0`, expected u64 at line 1 column 12"},
      {R"({"size":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 28"},
      {R"({"size":1e400})", "number out of range at line 1 column 13"},
      {R"({"offset":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {"{\n\"size\": -1}", "invalid value: integer `-1`, expected u64 at line 2 column 10"},
      {R"({"method":"Deflate"})",
       "unknown variant `Deflate`, expected `deflate` or `store` at line 1 column 19"},
      {R"({"method":{"store":1}})", "invalid type: integer `1`, expected unit at line 1 column 20"},
      {R"({"method":{"store":null,"deflate":null}})", "expected value at line 1 column 23"},
      {R"({"method":5})", "expected value at line 1 column 11"},
      {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"path":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"path":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"path":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"crc32":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 12"},
      {R"({"path":"a\"\n"})", "missing field `size` at line 1 column 16"},
      {R"({"crc32":"a\"\n"})",
       "invalid type: string \"a\\\"\\n\", expected u32 at line 1 column 16"},
      {R"(null)", "invalid type: null, expected struct Entry at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Entry at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Entry with 7 elements at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"path":"p")", "EOF while parsing an object at line 1 column 11"},
      {R"({"path" "p"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"path":"p",})", "trailing comma at line 1 column 13"},
      {R"({"path":"p" "size":1})", "expected `,` or `}` at line 1 column 13"},
      {"{\"path\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"path":"\x"})", "invalid escape at line 1 column 11"},
      {"{\"path\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"path":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"path":"\udc00"})", "lone trailing surrogate in hex escape at line 1 column 15"},
      {R"({"path":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"zz":[1,}})", "expected value at line 1 column 10"},
      {R"({"zz":tru})", "expected ident at line 1 column 10"},
      {R"({"zz":01})", "invalid number at line 1 column 8"},
      {"{\"zz\":\"\xc3\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"size":nul})", "expected ident at line 1 column 12"},
  };
  // Each case must fail with exactly its text, so any change to wording or placement shows up
  // here.
  for (const auto& c : entry_cases) {
    auto r = read<Entry>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text, c.text) << c.doc;
  }

  // Errors inside lists and nested entries. In the seventh case the inner entry is checked when
  // its brace closes at column 22, before the trailing comma after it is seen.
  const Failure manifest_cases[] = {
      {R"({"roots":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"roots":[1]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"entries":["x"]})",
       "invalid type: string \"x\", expected struct Entry at line 1 column 15"},
      {R"({"entries":[[]]})",
       "invalid length 0, expected struct Entry with 7 elements at line 1 column 14"},
      {R"({"entries":[{}]})", "missing field `path` at line 1 column 14"},
      {R"({"entries":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"entries":[{"size":1},])", "missing field `path` at line 1 column 22"},
      {R"({"roots":["a",]})", "trailing comma at line 1 column 15"},
      {R"({"roots":["a" "b"]})", "expected `,` or `]` at line 1 column 15"},
      {R"({"roots":["a")", "EOF while parsing a list at line 1 column 13"},
  };
  for (const auto& c : manifest_cases) {
    auto r = read<Manifest>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text, c.text) << c.doc;
  }
}

TEST(Record, EnumerationsAndBoundaries) {
  // The largest u32 and u64 values are accepted, an empty checksum string is allowed, and the
  // method may also be an object holding one variant name with a null value.
  auto e = read<Entry>(
      R"({"path":"p","size":0,"sha256":"","crc32":4294967295,"offset":18446744073709551615,"csize":0,"method":{"store":null}})");
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(e->method, Method::store);
  EXPECT_EQ(e->crc32, 4294967295u);
  EXPECT_EQ(e->offset, 18446744073709551615u);
  // Written back as the plain word, in plain decimal.
  EXPECT_EQ(
      write(*e),
      R"({"path":"p","size":0,"sha256":"","crc32":4294967295,"offset":18446744073709551615,"csize":0,"method":"store"})");
}

TEST(Record, OptionalListsAndPairs) {
  auto s = read<Slot>(R"({"renames":[["0","a/b"],["1","c"]]})");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE(s->displaced.empty());
  ASSERT_EQ(s->renames.size(), 2u);
  EXPECT_EQ(s->renames[1], (std::pair<std::string, std::string>{"1", "c"}));
  // The absent optional list is still written, as an empty array.
  EXPECT_EQ(write(*s), R"({"renames":[["0","a/b"],["1","c"]],"displaced":[]})");
  EXPECT_EQ(*read<Slot>(write(*s)), *s);

  // The array form may leave out an optional field at the end, but not a required one.
  auto arr = read<Slot>(R"([[]])");
  ASSERT_TRUE(arr) << arr.error().text;
  EXPECT_EQ(read<Slot>("[]").error().text,
            "invalid length 0, expected struct Slot with 2 elements at line 1 column 2");

  // A pair with a third element fails as trailing characters where "c" starts, at column 22; an
  // optional list may be absent but may not be null.
  const Failure cases[] = {
      {R"({"renames":[["a","b","c"]]})", "trailing characters at line 1 column 22"},
      {R"({"renames":[["a"]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 17"},
      {R"({"renames":["a"]})",
       "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 15"},
      {R"({"renames":[],"displaced":null})",
       "invalid type: null, expected a sequence at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto r = read<Slot>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text, c.text) << c.doc;
  }
}

TEST(Record, MapsKeyedByAnEnumeration) {
  using Folders = std::map<Method, std::string>;
  // Map keys are read as the enumeration's variant names, with whitespace and a newline between
  // entries allowed.
  auto m = read<Folders>(" {\"store\":\"/s\",\n\"deflate\":\"/d\"}\n");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(*m, (Folders{{Method::deflate, "/d"}, {Method::store, "/s"}}));
  // Written in the order of the enumeration, and read back equal.
  EXPECT_EQ(write(*m), R"({"deflate":"/d","store":"/s"})");
  EXPECT_EQ(*read<Folders>(write(*m)), *m);
  // Unlike a record's fields, a repeated map key is not an error: the later value replaces the
  // earlier one.
  EXPECT_EQ(*read<Folders>(R"({"store":"/a","store":"/b"})"), (Folders{{Method::store, "/b"}}));
  EXPECT_TRUE(read<Folders>("{}")->empty());
  EXPECT_EQ(write(Folders{}), "{}");
  // A key outside the enumeration's named values is left out when writing, and the rest is still
  // written.
  EXPECT_EQ(write(Folders{{static_cast<Method>(7), "/x"}, {Method::store, "/s"}}),
            R"({"store":"/s"})");

  const Failure cases[] = {
      {R"({"Store":"/s"})",
       "unknown variant `Store`, expected `deflate` or `store` at line 1 column 8"},
      {R"({"store":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"store":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"(["store"])", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"store":"/s"} x)", "trailing characters at line 1 column 16"},
      {R"({"store":"/s",})", "trailing comma at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"store\":\"/s\"", "EOF while parsing an object at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = read<Folders>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text, c.text) << c.doc;
    // Every failure in a map, from syntax to a wrong value type, carries the invalid_input code.
    EXPECT_EQ(r.error().code, bv::ErrorCode::invalid_input) << c.doc;
  }
}

TEST(Record, StringsAreDecodedAndWrittenCompactly) {
  auto e = read<Entry>(
      R"({"path":"a\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0001é","size":1,"sha256":"","crc32":0,"offset":0,"csize":0,"method":"deflate"})");
  ASSERT_TRUE(e) << e.error().text;
  // Decoded bytes: é becomes two bytes, the surrogate pair becomes one four-byte sequence, and \/
  // becomes a plain slash.
  EXPECT_EQ(e->path, "a\xc3\xa9\xf0\x9f\x98\x80/\"\\\b\f\n\r\t\x01\xc3\xa9");
  EXPECT_EQ(write(e->path), R"("aé😀/\"\\\b\f\n\r\t\u0001é")");
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  all_controls += "\x7f";
  // Controls 0x00 to 0x1f are all escaped, those with short forms in that form and the rest in
  // lowercase hex; 0x7f is written raw.
  EXPECT_EQ(
      write(all_controls),
      R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
      "\x7f\"");
  EXPECT_EQ(*read<std::string>(write(all_controls)), all_controls);

  // Every character that needs a look, at every place of a run of plain bytes.
  for (std::string_view special :
       {"\"", "\\", "\n", "\x01", "\x1f", " ", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80"}) {
    // Only the quotation mark, the backslash and controls below 0x20 are escaped.
    const bool escaped = special == "\"" || special == "\\" || special[0] < 0x20;
    // Placing the character at each offset from 0 to 20 of a twenty-byte run covers every position
    // in the run, both ends included.
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text(20, 'x');
      text.insert(at, special);
      const std::string written = write(text);
      auto back = read<std::string>(written);
      ASSERT_TRUE(back) << at;
      EXPECT_EQ(*back, text);
      if (!escaped) {
        EXPECT_EQ(written, "\"" + text + "\"") << at;
      }
    }
  }
  // A stray byte is refused wherever it sits.
  for (std::size_t at = 0; at <= 20; ++at) {
    // Twenty x's between quotes plus the inserted byte make a 23-byte document; the error names
    // column 23 wherever the byte is placed.
    std::string doc = "\"" + std::string(20, 'x') + "\"";
    doc.insert(1 + at, "\xff");
    EXPECT_EQ(read<std::string>(doc).error().text,
              "invalid unicode code point at line 1 column 23");
  }
}

TEST(Record, SizeCap) {
  bv::json::ReadOptions options;
  // The limit counts the whole document: eight digits with their quotes are 10 bytes and pass,
  // while nine digits make 11 and fail, with both numbers in the text.
  options.max_bytes = 10;
  EXPECT_TRUE(bv::json::read<std::string>(R"("12345678")", options));
  auto r = bv::json::read<std::string>(R"("123456789")", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "JSON document too large: 11 bytes, the limit is 10");
}

// A record inside a record; a failure inside it is placed where the inner record ends.
TEST(Record, NestedRecords) {
  auto o = read<Outer>(R"({"flag":true,"slot":{"renames":[]}})");
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_TRUE(o->flag);
  EXPECT_EQ(o->note, std::nullopt);  // an absent optional value is none
  // Written in declared order, with the slot's empty optional list and the none note as null.
  EXPECT_EQ(write(*o), R"({"slot":{"renames":[],"displaced":[]},"flag":true,"note":null})");
  EXPECT_EQ(*read<Outer>(write(*o)), *o);

  // In the first case the inner record closes at column 24, before the stray space, and its
  // missing field is placed there; an error in the slot is reported before any error in a later
  // outer field.
  const Failure cases[] = {
      {R"({"slot":{"displaced":[]} ,"flag":true})", "missing field `renames` at line 1 column 24"},
      {R"({"slot":[],"flag":1})",
       "invalid length 0, expected struct Slot with 2 elements at line 1 column 10"},
      {R"({"slot":{},"flag":"yes"})", "missing field `renames` at line 1 column 10"},
      {R"({"slot":{"renames":[]},"flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 35"},
      {R"({"slot":{"renames":[]},"flag":false,"note":7})",
       "invalid type: integer `7`, expected a string at line 1 column 44"},
      {R"({"slot":5})", "invalid type: integer `5`, expected struct Slot at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = read<Outer>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text, c.text) << c.doc;
  }
}

// A reader told to forget the text behind it never reads that text again: here it is overwritten
// as soon as it is forgotten. Results and error places are those of a reader that keeps it all.
TEST(Record, LongListsHoldNoMoreRoomThanDoublingWould) {
  // The list's room is guessed from its first elements and the text left after them: a long
  // text after a short list must not leave the list holding room for it.
  std::string renames;
  // Forty short pairs are followed by a displaced list of 20000 strings, about 840 KB of text, so
  // sizing renames from the text left after it would overshoot badly.
  for (int i = 0; i < 40; ++i) {
    renames +=
        (i == 0 ? "[\"" : ",[\"") + std::to_string(i) + "\",\"" + std::string(200, 'p') + "\"]";
  }
  std::string displaced;
  for (int i = 0; i < 20000; ++i) displaced += (i == 0 ? "\"" : ",\"") + std::string(40, 'd') + '"';
  auto s = read<Slot>(R"({"renames":[)" + renames + R"(],"displaced":[)" + displaced + "]}");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->renames.size(), 40u);
  EXPECT_LE(s->renames.capacity(), 80u);
  EXPECT_EQ(s->displaced.size(), 20000u);
  EXPECT_LE(s->displaced.capacity(), 40000u);

  // A failure after the guess is placed as any other.
  std::string numbers = "[";
  for (int i = 0; i < 50; ++i) numbers += std::to_string(i) + ",";
  auto bad = read<std::vector<std::uint32_t>>(numbers + "-1,7]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid value: integer `-1`, expected u32 at line 1 column 143");
}

TEST(Record, ForgottenTextIsNeverReadAgain) {
  // About 3 MiB: entries on lines of their own, and the lines of the failures further on.
  std::string entries = "[";
  // Thirty thousand copies of kEntry, each on its own line; the other documents put a bad entry on
  // the last entry's line or two lines later, or an extra key after the list.
  for (int i = 0; i < 30000; ++i) entries += (i == 0 ? "\n" : ",\n") + kEntry;
  const std::string good = manifest_with(entries + "\n]");
  const std::string bad_entry = R"(,{"path":"x","size":1.5})";
  const std::string docs[] = {
      good,
      manifest_with(entries + bad_entry + "]"),  // fails on the line of the last entry
      manifest_with(entries + "\n\n  " + bad_entry.substr(1) + "]"),  // and after two newlines
      manifest_with(entries + "]\n,\"x\":1"),                         // after the list
  };
  for (const std::string& doc : docs) {
    std::string text = doc;
    std::size_t forgotten = 0;
    bv::json::ReadOptions options;
    // The callback checks that the forgotten count never goes backwards, then zeroes that prefix
    // of text, so any later look at it would see zeros instead of the document.
    options.forget = [&](std::size_t n) {
      EXPECT_GE(n, forgotten);
      std::fill(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), '\0');
      forgotten = n;
    };
    const auto kept = read<Manifest>(doc);
    const auto dropped = read<Manifest>(text, options);
    // More than 2 MiB must have been released, so forgetting happens during the read and not only
    // at its end.
    EXPECT_GT(forgotten, std::size_t{2} << 20);
    // Matching outcomes and error texts against the untouched read show that nothing zeroed was
    // read again, and that line and column counts stay right after text is forgotten.
    ASSERT_EQ(kept.has_value(), dropped.has_value());
    if (kept) {
      EXPECT_EQ(*kept, *dropped);
    } else {
      EXPECT_EQ(dropped.error().text, kept.error().text);
    }
  }
}

}  // namespace
