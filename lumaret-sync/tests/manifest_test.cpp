/*
 * Tests reading and writing of release manifests as JSON. A manifest can be read both from an
 * object with named keys and from an array of its eight values, with entries in either form.
 * Unknown keys are dropped, and writing gives compact JSON in field order that reads back equal.
 * The helpers build the JSON text around one sample entry, so each test can splice in an extra key
 * or a raw crc32 token. The failure tests fix both the start of each error text and its closing "
 * at line L column C" position.
 */
#include "lumaret/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumaret {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// 64 characters, the length of a SHA-256 hex digest; the tests only carry it through unchanged.
const std::string kSha = std::string(64, '0');

// The crc is spliced in as raw text, so values outside u32 can be given, e.g. "4294967296" (2^32).
// The extra text goes just before the closing brace.
std::string entry_json(std::string_view extra = "", std::string_view crc = "7") {
  return R"({"path":"content/a.bin","size":5,"sha256":")" + kSha + R"(","crc32":)" +
         std::string(crc) + R"(,"offset":0,"csize":5,"method":"store")" + std::string(extra) + "}";
}

// The extra text goes after the entries array, at top level.
std::string manifest_json(std::string_view entries, std::string_view extra = "") {
  return R"({"format":1,"modId":"mod-a","releaseId":"r1","fileId":"f1","version":"1.0",)"
         R"("archiveSize":5,"roots":["content"],"entries":[)" +
         std::string(entries) + "]" + std::string(extra) + "}";
}

// Equals what manifest_json(entry_json()) reads to, so read results can be compared against it.
Manifest sample() {
  return Manifest{
      1,     "mod-a", "r1",        "f1",
      "1.0", 5,       {"content"}, {Entry{"content/a.bin", 5, kSha, 7, 0, 5, Method::Store}}};
}

// Unknown keys are skipped whatever their value (nested object, array or null), at both entry and
// top level, and are not written back.
TEST(Manifest, ReadsTheApiFormAndIgnoresUnknownKeys) {
  auto m = parse_manifest(manifest_json(entry_json(R"(,"note":{"x":[1,2]})"), R"(,"extra":null)"));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(*m, sample());
  std::string written = write_manifest(*m);
  EXPECT_EQ(written.find("note"), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);
}

TEST(Manifest, WritesCompactJsonInDeclarationOrder) {
  Manifest m = sample();
  m.version = "say \"hi\"\n\u00E9";
  m.entries.push_back(Entry{"content/b", 0, kSha, 0, 0, 0, Method::Deflate});
  const std::string expected =
      R"({"format":1,"modId":"mod-a","releaseId":"r1","fileId":"f1","version":"say \"hi\"\n)"
      "\u00E9"
      R"(","archiveSize":5,"roots":["content"],"entries":[{"path":"content/a.bin","size":5,)"
      R"("sha256":")" +
      kSha +
      R"(","crc32":7,"offset":0,"csize":5,"method":"store"},{"path":"content/b","size":0,)"
      R"("sha256":")" +
      kSha + R"(","crc32":0,"offset":0,"csize":0,"method":"deflate"}]})";
  EXPECT_EQ(write_manifest(m), expected);
  auto back = parse_manifest(write_manifest(m));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, m);
  Manifest other = m;
  other.entries[0].crc32 = 8;
  EXPECT_NE(other, m);
}

TEST(Manifest, ReaderFailureTexts) {
  struct Case {
    std::string json;
    std::string text_start;  // the text before " at line L column C"
  };
  // The last case is cut at 40 characters; its empty prefix means only the position suffix is
  // checked.
  const Case cases[] = {
      {R"({"format":1,"modId":"m","releaseId":"r","fileId":"f","version":"v","archiveSize":0,)"
       R"("roots":[]})",
       "missing field `entries`"},
      {R"({"modId":"m","releaseId":"r","fileId":"f","version":"v","archiveSize":0,"roots":[]})",
       "missing field `format`"},
      {manifest_json(R"({"path":"a","size":1,"size":2})"), "duplicate field `size`"},
      {manifest_json(entry_json("", "4294967296")),
       "invalid value: integer `4294967296`, expected u32"},
      {manifest_json(R"({"path":"a","size":1.0})"), "invalid type: floating point"},
      {manifest_json(R"({"path":"a","size":1,"sha256":"x","crc32":1,"offset":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {manifest_json(R"({"path":"a","size":1,"sha256":"x","crc32":1,"offset":0,"csize":0,)"
                     R"("method":"Deflate"})"),
       "unknown variant `Deflate`, expected `deflate` or `store`"},
      {manifest_json(R"({"path":null})"), "invalid type: null, expected a string"},
      {R"([1,"m","r","f","v",0,[]])", "invalid length 7, expected struct Manifest with 8 elements"},
      {R"([1,"m","r","f","v",0,[],[],9])", "trailing characters"},
      {manifest_json("") + " {}", "trailing characters"},
      {manifest_json("").substr(0, 40), ""},  // cut short: the reader's own description
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_THAT(m.error().text, StartsWith(c.text_start)) << c.json;
    EXPECT_THAT(m.error().text, MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.json;
  }
}

TEST(Manifest, ReaderAcceptedForms) {
  // crc32 at its largest, a method written as an object with a null value, whitespace around.
  auto m = parse_manifest(
      " \r\n\t" +
      manifest_json(R"({"path":"content/a.bin","size":5,"sha256":")" + kSha +
                    R"(","crc32":4294967295,"offset":0,"csize":5,"method":{"store":null}})") +
      "\n\t ");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->entries[0].crc32, 4294967295u);
  EXPECT_EQ(m->entries[0].method, Method::Store);
  // The array form of all eight values, entries included.
  auto arr = parse_manifest(R"([1,"mod-a","r1","f1","1.0",5,["content"],[["content/a.bin",5,")" +
                            kSha + R"(",7,0,5,"store"]]])");
  ASSERT_TRUE(arr) << arr.error().text;
  EXPECT_EQ(*arr, sample());
  auto empty =
      parse_manifest(manifest_json("").replace(manifest_json("").find(R"(["content"])"), 11, "[]"));
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->roots.empty());
  EXPECT_TRUE(empty->entries.empty());
}

TEST(Manifest, FailurePositionNamesLineAndColumn) {
  auto m = parse_manifest("{\n\"format\": \"1\"\n}");
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().text, HasSubstr("expected u32 at line 2"));
}

}  // namespace
}  // namespace lumaret
