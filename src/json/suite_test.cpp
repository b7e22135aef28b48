// The public JSON parsing conformance suite: every y_ document is read, every n_ document is
// refused, and every i_ document gets an answer (no crash, no hang). The same documents also go
// through the skipping path that record binding uses for unknown keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::string bytes;
};

std::vector<Case> load_suite() {
  std::vector<Case> cases;
  fs::path dir = fs::path(BV_SHARED_DIR) / "testdata" / "json" / "test_parsing";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return cases;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    cases.push_back(
        {entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(cases.begin(), cases.end(),
            [](const Case& a, const Case& b) { return a.name < b.name; });
  return cases;
}

// A record with no fields: every key is unknown, so its value goes through the skipping path.
struct Empty {};

}  // namespace

template <>
struct bv::json::Record<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple{};
};

namespace {

class Suite : public ::testing::Test {
 protected:
  void SetUp() override {
    cases_ = load_suite();
    if (cases_.empty()) GTEST_SKIP() << "JSON test suite not found below " << BV_SHARED_DIR;
  }
  std::vector<Case> cases_;
};

TEST_F(Suite, AcceptsEveryYesAndRefusesEveryNo) {
  int yes = 0, no = 0;
  for (const Case& c : cases_) {
    auto v = bv::json::parse(c.bytes);
    if (c.name.starts_with("y_")) {
      ++yes;
      EXPECT_TRUE(v) << c.name << ": " << v.error().text;
      if (v) {
        // What was read writes and reads back to the same value.
        auto again = bv::json::parse(bv::json::write(*v));
        EXPECT_TRUE(again && *again == *v) << c.name;
      }
    } else if (c.name.starts_with("n_")) {
      ++no;
      EXPECT_FALSE(v) << c.name << " was accepted";
    }
  }
  EXPECT_EQ(yes, 95);
  EXPECT_EQ(no, 188);
}

TEST_F(Suite, SkippingAnUnknownValueAgreesWithReadingIt) {
  for (const Case& c : cases_) {
    if (c.name.starts_with("i_")) continue;
    // Whitespace around a top-level value is the only thing the wrapper changes.
    auto wrapped = bv::json::read<Empty>("{\"x\":" + c.bytes + "}");
    if (c.name.starts_with("y_")) {
      EXPECT_TRUE(wrapped) << c.name << ": " << wrapped.error().text;
    } else {
      EXPECT_FALSE(wrapped) << c.name << " was accepted when skipped";
    }
  }
}

TEST_F(Suite, AnswersEveryImplementationDefinedCase) {
  std::map<std::string, std::vector<std::string>> outcome;
  for (const Case& c : cases_) {
    if (!c.name.starts_with("i_")) continue;
    auto v = bv::json::parse(c.bytes);
    outcome[v ? "accepted" : "refused"].push_back(c.name + (v ? "" : " (" + v.error().text + ")"));
  }
  for (const auto& [what, names] : outcome) {
    for (const auto& name : names) std::cout << "  " << what << ": " << name << "\n";
  }
  // Numbers are kept as written, so huge and tiny ones are read; text that is not UTF-8 or holds
  // unpaired surrogates cannot become a string and is refused, as is a byte order mark.
  for (const Case& c : cases_) {
    if (!c.name.starts_with("i_")) continue;
    bool accepted = bv::json::parse(c.bytes).has_value();
    if (c.name.starts_with("i_number_")) {
      EXPECT_TRUE(accepted) << c.name;
    } else {
      EXPECT_FALSE(accepted) << c.name;
    }
  }
}

TEST(Depth, NestingIsLimited) {
  std::string ok(bv::json::kMaxDepth, '[');
  ok.append(bv::json::kMaxDepth, ']');
  EXPECT_TRUE(bv::json::parse(ok));
  std::string deep = "[" + ok + "]";
  auto v = bv::json::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "recursion limit exceeded at line 1 column 128");
}

}  // namespace
