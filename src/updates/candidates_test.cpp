/*
 * Checks candidate selection against a table of record lists and installed states. Also checks
 * that newest-release records are read from JSON in both object and array form, and that malformed
 * input is refused.
 */
#include "updates/candidates.h"

#include <gtest/gtest.h>

namespace bv::updates {
namespace {

using library::Simulator;

// Release id and version are derived from the file id, so the expected candidate can be built from
// the chosen file alone: "F2" gives "r-F2" and "v-F2".
Latest latest(std::string mod_id, std::string file_id, bool available = true) {
  return Latest{std::move(mod_id), "r-" + file_id, file_id, "v-" + file_id, available};
}

TEST(SelectUpdateCandidates, FirstAvailableRecordDecides) {
  const UpdatableMod installed{"m", "F1", std::nullopt, Simulator::bv_evo};
  // An interrupted install: F1 is on disk and F2 is the file being installed.
  const UpdatableMod interrupted{"m", "F1", "F2", Simulator::bv};
  struct Case {
    const char* name;
    UpdatableMod mod;
    std::vector<Latest> records;
    std::optional<std::string> chosen_file;  // none: no candidate
  };
  const Case cases[] = {
      {"newer file", installed, {latest("m", "F2")}, "F2"},
      {"same file", installed, {latest("m", "F1")}, std::nullopt},
      {"no record", installed, {latest("other", "F2")}, std::nullopt},
      {"unavailable passed over", installed, {latest("m", "F3", false), latest("m", "F2")}, "F2"},
      {"only unavailable", installed, {latest("m", "F2", false)}, std::nullopt},
      {"first available is current: later ones not tried",
       installed,
       {latest("m", "F1"), latest("m", "F2")},
       std::nullopt},
      {"id case differs", installed, {latest("M", "F2")}, std::nullopt},
      {"interrupted, latest is its target", interrupted, {latest("m", "F2")}, "F2"},
      {"interrupted, latest is another file", interrupted, {latest("m", "F3")}, std::nullopt},
      {"interrupted, latest is the installed file", interrupted, {latest("m", "F1")}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto candidate = select_update_candidates(c.mod, c.records);
    if (!c.chosen_file) {
      EXPECT_EQ(candidate, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(candidate) << c.name;
    const std::string& f = *c.chosen_file;
    // The simulator comes from the installed mod, not from the record.
    EXPECT_EQ(*candidate, (UpdateCandidate{"m", "r-" + f, f, "v-" + f, c.mod.simulator})) << c.name;
  }
}

TEST(SelectUpdateCandidates, LatestRecordsReadInBothForms) {
  // The object form may carry unknown keys such as "x". The array form gives the fields in
  // declaration order.
  auto records = json::read<std::vector<Latest>>(
      R"([{"modId":"a","releaseId":"r","fileId":"f","version":"1","available":true,"x":[]},)"
      R"(["b","r2","f2","2",false]])");
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_EQ(*records,
            (std::vector<Latest>{{"a", "r", "f", "1", true}, {"b", "r2", "f2", "2", false}}));
  // Refused inputs: a missing field, a string for a bool, a duplicated key, and an object instead
  // of a list.
  for (
      const char* bad :
      {R"([{"modId":"a","releaseId":"r","fileId":"f","version":"1"}])",
       R"([{"modId":"a","releaseId":"r","fileId":"f","version":"1","available":"yes"}])",
       R"([{"modId":"a","modId":"a","releaseId":"r","fileId":"f","version":"1","available":true}])",
       R"({"modId":"a"})"}) {
    EXPECT_FALSE(json::read<std::vector<Latest>>(bad)) << bad;
  }
}

}  // namespace
}  // namespace bv::updates
