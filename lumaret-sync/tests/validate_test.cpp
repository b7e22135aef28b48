/*
 * Checks validate_manifest rule by rule on manifests built in memory: the requested and the
 * manifest's mod ids, the format, size and count limits, each entry's hash and byte range, overlap
 * between ranges, roots, and the saved-game livery and EVO sidecar rules of two profiles. Helpers
 * build entries with a fixed hash and manifests for mod-a, and check turns each result into its
 * display text, so every case compares one string. Some cases break several rules at once to pin
 * the order the checks run in.
 */
#include "lumaret/validate.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Sixty-four lowercase hex digits; the hash cases below reject upper case and lengths of 63 or 65.
const std::string kSha(64, 'a');

// The arguments are in a different order from Entry's fields, which take size before the hash, a
// crc32 of 0, then offset and csize; Deflate is the default, so csize may differ from size.
Entry entry(std::string path, uint64_t offset, uint64_t csize, uint64_t size,
            Method method = Method::Deflate) {
  return Entry{std::move(path), size, kSha, 0, offset, csize, method};
}

// archive_size defaults to 1000, well above the small ranges most cases use.
Manifest manifest(std::vector<Entry> entries, std::vector<std::string> roots = {},
                  uint64_t archive_size = 1000) {
  return Manifest{
      1, "mod-a", "r1", "f1", "1.0", archive_size, std::move(roots), std::move(entries)};
}

// The display text of validation, or "ok".
std::string check(const Manifest& m, const GameProfile& p = BV_PROFILE,
                  std::string_view id = "mod-a") {
  auto r = validate_manifest(p, id, m);
  // Maps success to "ok" so each case compares a single string.
  return r ? "ok" : r.error().text();
}

TEST(Validate, IdentityAndFormat) {
  Manifest m = manifest({entry("content/a.bin", 0, 10, 20)});
  EXPECT_EQ(check(m), "ok");
  // An id of 129 characters is rejected, and the error repeats the requested id in full.
  EXPECT_EQ(check(m, BV_PROFILE, std::string(129, 'a')),
            "invalid manifest: bad mod id " + std::string(129, 'a'));
  EXPECT_EQ(check(m, BV_PROFILE, "x y"), "invalid manifest: bad mod id x y");
  Manifest upper = m;
  upper.mod_id = "MOD-A";
  // The manifest's id must match the requested one exactly; here only the case differs.
  EXPECT_EQ(check(upper), "invalid manifest: manifest is for MOD-A");
  Manifest v2 = m;
  v2.format = 2;
  EXPECT_EQ(check(v2), "invalid manifest: unsupported format 2");
  // The requested id is checked before the format, the format before the manifest's id.
  v2.mod_id = "other";
  EXPECT_EQ(check(v2, BV_PROFILE, "bad id"), "invalid manifest: bad mod id bad id");
  EXPECT_EQ(check(v2), "invalid manifest: unsupported format 2");
}

TEST(Validate, Limits) {
  // kMaxArchiveSize itself is allowed; one byte more is too large.
  Manifest at_limit = manifest({}, {}, kMaxArchiveSize);
  EXPECT_EQ(check(at_limit), "ok");
  at_limit.archive_size = kMaxArchiveSize + 1;
  EXPECT_EQ(check(at_limit), "invalid manifest: manifest too large");

  Manifest many;
  many = manifest({}, {}, kMaxArchiveSize);
  // Empty entries all at offset 0 do not overlap, so only their count can fail; kMaxEntries of
  // them pass and one more does not.
  for (size_t i = 0; i < kMaxEntries; ++i) {
    many.entries.push_back(entry("content/f" + std::to_string(i), 0, 0, 0));
  }
  EXPECT_EQ(check(many), "ok");
  many.entries.push_back(entry("content/extra", 0, 0, 0));
  EXPECT_EQ(check(many), "invalid manifest: manifest too large");

  Manifest roots = manifest({});
  // This loop adds kMaxEntries + 1 roots, which fails; popping one leaves exactly kMaxEntries,
  // which passes.
  for (size_t i = 0; i <= kMaxEntries; ++i) roots.roots.push_back("content/r" + std::to_string(i));
  EXPECT_EQ(check(roots), "invalid manifest: manifest too large");
  roots.roots.pop_back();
  EXPECT_EQ(check(roots), "ok");

  // Sizes whose sum passes 2^64 stick at the maximum instead of wrapping to a small total.
  const uint64_t half = std::numeric_limits<uint64_t>::max() / 2 + 1;
  // half + half is exactly 2^64, which would wrap to 0 and then reach only 5; saturation keeps the
  // total over the limit.
  Manifest wraps = manifest({entry("content/a", 0, 10, half), entry("content/b", 10, 10, half),
                             entry("content/c", 20, 10, 5)});
  EXPECT_EQ(check(wraps), "invalid manifest: manifest too large");
  // The total of sizes is bounded too: kMaxArchiveSize plus 1 fails although each entry alone is
  // within the limit.
  Manifest total =
      manifest({entry("content/a", 0, 10, kMaxArchiveSize), entry("content/b", 10, 10, 1)});
  EXPECT_EQ(check(total), "invalid manifest: manifest too large");
}

TEST(Validate, EntryRules) {
  struct Case {
    Manifest m;
    std::string text;
  };
  Entry upper_sha = entry("content/a", 0, 10, 10);
  upper_sha.sha256 = std::string(64, 'A');
  Entry short_sha = entry("content/a", 0, 10, 10);
  short_sha.sha256 = std::string(63, 'a');
  Entry long_sha = entry("content/a", 0, 10, 10);
  long_sha.sha256 = std::string(65, 'a');
  const uint64_t near_max = std::numeric_limits<uint64_t>::max() - 2;
  // Duplicate paths compare without case, and the error names the later one. Range cases: offset
  // 10 with csize 5 ends at 15, which fits an archive of 15 but not of 14; near_max + 5 passes
  // 2^64 and is still rejected. csize 0 is fine only with size 0, Store needs csize equal to size,
  // and Deflate accepts csize 100 for size 99.
  const Case cases[] = {
      {manifest({entry("Content/Cars/a.bin", 0, 1, 1), entry("content/cars/A.BIN", 1, 1, 1)}),
       "invalid manifest: duplicate path content/cars/A.BIN"},
      {manifest({upper_sha}), "invalid manifest: bad sha256 for content/a"},
      {manifest({short_sha}), "invalid manifest: bad sha256 for content/a"},
      {manifest({long_sha}), "invalid manifest: bad sha256 for content/a"},
      {manifest({entry("content/a", 10, 5, 9)}, {}, 15), "ok"},
      {manifest({entry("content/a", 10, 5, 9)}, {}, 14),
       "invalid manifest: bad byte range for content/a"},
      {manifest({entry("content/a", near_max, 5, 9)}, {}, kMaxArchiveSize),
       "invalid manifest: bad byte range for content/a"},
      {manifest({entry("content/a", 0, 0, 0)}), "ok"},
      {manifest({entry("content/a", 0, 0, 1)}), "invalid manifest: bad byte range for content/a"},
      {manifest({entry("content/a", 0, 100, 99, Method::Store)}),
       "invalid manifest: bad byte range for content/a"},
      {manifest({entry("content/a", 0, 100, 99, Method::Deflate)}), "ok"},
      {manifest({entry("content/a", 0, 100, 100, Method::Store)}), "ok"},
      // Path rules keep their own texts.
      {manifest({entry("saves/a", 0, 1, 1)}),
       "invalid manifest: path not allowed for this game: saves/a"},
      {manifest({entry("content/../a", 0, 1, 1)}),
       "invalid manifest: invalid path component: content/../a"},
      {manifest({}, {"/content"}), "invalid manifest: not a relative / path: /content"},
  };
  // Each manifest is checked under BV_PROFILE with the requested id mod-a.
  for (const Case& c : cases) EXPECT_EQ(check(c.m), c.text);
}

TEST(Validate, Roots) {
  struct Case {
    std::vector<std::string> roots;
    const char* path;
    bool inside;
  };
  // Roots match without case and by whole path components: the root itself counts as inside, but
  // content/carsx does not.
  const Case cases[] = {
      {{"Content/Cars"}, "content/cars/x/y.bin", true},
      {{"Content/Cars"}, "content/cars", true},
      {{"Content/Cars"}, "content/carsx/y.bin", false},
      {{"content/a", "content/b/c"}, "CONTENT/B/C/d", true},
      {{"content/a", "content/b/c"}, "content/b/d", false},
  };
  for (const Case& c : cases) {
    std::string text = check(manifest({entry(c.path, 0, 1, 1)}, c.roots));
    EXPECT_EQ(text, c.inside
                        ? "ok"
                        : "invalid manifest: " + std::string(c.path) + " is outside the roots");
  }
}

// Ranges are half-open, so [0,10) and [10,20) touch without overlapping while [9,20) overlaps; the
// third case puts the overlapping pair far apart in the list to show order does not matter.
TEST(Validate, OverlapInAnyOrder) {
  EXPECT_EQ(check(manifest({entry("content/a", 0, 10, 1), entry("content/b", 10, 10, 1)})), "ok");
  const char* overlap = "invalid manifest: entries overlap in the archive";
  EXPECT_EQ(check(manifest({entry("content/a", 0, 10, 1), entry("content/b", 9, 11, 1)})), overlap);
  EXPECT_EQ(check(manifest({entry("content/b", 9, 11, 1), entry("content/c", 30, 5, 1),
                            entry("content/a", 0, 10, 1)})),
            overlap);
  // Empty entries have no range and overlap nothing.
  EXPECT_EQ(check(manifest({entry("content/a", 0, 10, 1), entry("content/e", 5, 0, 0)})), "ok");
}

std::string livery(std::vector<std::string> paths, std::vector<std::string> roots = {}) {
  std::vector<Entry> entries;
  uint64_t at = 0;
  // Consecutive one-byte ranges at offsets 0, 1, 2, ... pass the range and overlap rules, so only
  // the livery rule decides.
  for (auto& p : paths) entries.push_back(entry(std::move(p), at++, 1, 1));
  return check(manifest(std::move(entries), std::move(roots)), EVO_SAVED_GAMES_PROFILE);
}

TEST(Validate, SavedGamesLiveryRule) {
  const std::string car =
      "ProfileData/OpenData/SavedCars/c_0123abcd-4567-89ab-cdef-0123456789ab."
      "carFinalStateWithConsumable";
  const std::string car2 =
      "ProfileData/7/OpenData/SavedCars/d_0123abcd-4567-89ab-cdef-0123456789ab."
      "carFinalStateWithConsumable";
  const std::string marker = "ExternalLiveries/Foo/external_livery.json";
  const std::string one = "invalid manifest: expected one external livery and at most one SavedCar";
  // Files of the marker's folder may differ in case, and one SavedCar may come with them.
  EXPECT_EQ(livery({marker, "ExternalLiveries/Foo/a.png", "externalliveries/FOO/b.png", car}),
            "ok");
  // A second SavedCar, files of another livery folder, or a second marker each break the
  // one-livery rule.
  EXPECT_EQ(livery({marker, car, car2}), one);
  EXPECT_EQ(livery({marker, "ExternalLiveries/Bar/a.png"}), one);
  EXPECT_EQ(livery({marker, "ExternalLiveries/Bar/external_livery.json"}), one);
  EXPECT_EQ(livery({"ExternalLiveries/Foo/a.png", car}),
            "invalid manifest: external livery requires external_livery.json");
  // The bare livery folder as a root is not an allowed path for this profile.
  EXPECT_EQ(livery({marker}, {"ExternalLiveries/Foo"}),
            "invalid manifest: path not allowed for this game: ExternalLiveries/Foo");
  // Roots take part in the livery rule: a root naming an a.png that no entry supplies fails, while
  // the same roots pass once a.png is an entry, even with a different case.
  EXPECT_EQ(livery({marker}, {marker, "ExternalLiveries/Foo/a.png"}), one);
  EXPECT_EQ(livery({marker, "ExternalLiveries/Foo/a.png"},
                   {"externalliveries/foo/EXTERNAL_LIVERY.json", "ExternalLiveries/Foo/a.png"}),
            "ok");
  // The other profiles know no livery rule.
  EXPECT_EQ(check(manifest({entry("content/a", 0, 1, 1)}), BV_PROFILE), "ok");
}

TEST(Validate, EvoSidecarRule) {
  auto evo = [](std::vector<std::string> paths, std::vector<std::string> roots = {}) {
    std::vector<Entry> entries;
    uint64_t at = 0;
    for (auto& p : paths) entries.push_back(entry(std::move(p), at++, 1, 1));
    return check(manifest(std::move(entries), std::move(roots)), EVO_PROFILE);
  };
  // A .json needs a .kspkg with the same stem, compared without case; the error shows the name
  // lowercased.
  EXPECT_EQ(evo({"Car.JSON", "car.kspkg"}), "ok");
  EXPECT_EQ(evo({"car.json"}), "invalid manifest: unmatched EVO sidecar: car.json");
  EXPECT_EQ(evo({"CAR.json", "other.kspkg"}), "invalid manifest: unmatched EVO sidecar: car.json");
  // A bare .json has an empty stem, and a bare .KSPKG pairs with it.
  EXPECT_EQ(evo({".json"}), "invalid manifest: unmatched EVO sidecar: .json");
  EXPECT_EQ(evo({".json", ".KSPKG"}), "ok");
  // A root naming a lone sidecar is reported just like an unmatched entry.
  EXPECT_EQ(evo({"Extra.json"}, {"Extra.json"}),
            "invalid manifest: unmatched EVO sidecar: extra.json");
  // The BV profile knows no sidecar rule (its paths could never be top-level anyway).
  EXPECT_EQ(check(manifest({entry("content/car.json", 0, 1, 1)}), BV_PROFILE), "ok");
}

TEST(Validate, SidecarForms) {
  std::vector<std::string_view> none;
  std::vector<std::string_view> files = {"Car.json", "ui/x.json"};
  // The first list is the extra paths, the second the files; ui/x.json is nested and draws no
  // error, only the top-level Car.json does.
  auto r = check_evo_sidecars(EVO_PROFILE, none, files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid manifest: unmatched EVO sidecar: car.json");
  std::vector<std::string_view> with_partner = {"Car.json", "CAR.KSPKG"};
  EXPECT_TRUE(check_evo_sidecars(EVO_PROFILE, none, with_partner));
  std::vector<std::string_view> extra = {"Lone.json"};
  // detail() gives the text without the "invalid manifest: " prefix that text() adds.
  EXPECT_EQ(check_evo_sidecars(EVO_PROFILE, extra, with_partner).error().detail(),
            "unmatched EVO sidecar: lone.json");
  // The other two profiles pass any lists unchecked.
  EXPECT_TRUE(check_evo_sidecars(BV_PROFILE, extra, files));
  EXPECT_TRUE(check_evo_sidecars(EVO_SAVED_GAMES_PROFILE, extra, files));
}

}  // namespace
}  // namespace lumaret
