// The shared URL conformance suites: every case of the URL parser tests, and the UTS #46 cases
// as the host parser meets them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "net/url.h"
#include "net/url_testutil.h"

namespace bv::net {
namespace {

using testing::JsonValue;

std::string search_of(const Url& url) {
  return url.query() && !url.query()->empty() ? "?" + *url.query() : "";
}
std::string hash_of(const Url& url) {
  return url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : "";
}

std::optional<JsonValue> load_suite(const std::string& name) {
  const std::string path = std::string(BV_SHARED_DIR) + "/testdata/url/" + name;
  auto text = testing::read_file(path);
  if (!text) return std::nullopt;
  auto doc = testing::read_json(*text);
  EXPECT_TRUE(doc && doc->kind == JsonValue::Kind::array) << path << " is not a JSON array";
  return doc;
}

// Checks one case; returns an empty text when it passes, else what went wrong.
std::string check_case(const JsonValue& t) {
  const std::string input = t.string_member("input").value_or("");
  std::optional<Url> base;
  if (auto base_text = t.string_member("base")) {
    auto parsed = Url::parse(*base_text);
    if (!parsed) {
      return t.get("failure") ? "" : "base did not parse: " + parsed.error().text;
    }
    base = std::move(*parsed);
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (t.get("failure")) {
    return url ? "parsed as " + url->href() + " but must fail" : "";
  }
  if (!url) return "failed: " + url.error().text;
  std::string wrong;
  auto expect = [&](std::string_view field, const std::string& actual) {
    auto expected = t.string_member(field);
    if (expected && *expected != actual) {
      wrong += std::string(field) + " is \"" + actual + "\", expected \"" + *expected + "\"; ";
    }
  };
  expect("href", url->href());
  expect("protocol", url->scheme() + ":");
  expect("username", url->username());
  expect("password", url->password());
  expect("host", url->host());
  expect("hostname", url->hostname());
  expect("port", url->port() ? std::to_string(*url->port()) : "");
  expect("pathname", url->path());
  expect("search", search_of(*url));
  expect("hash", hash_of(*url));
  expect("origin", url->origin().serialize());
  // The serialisation must read back as itself.
  if (wrong.empty()) {
    auto again = Url::parse(url->href());
    if (!again || again->href() != url->href()) wrong += "href does not read back as itself";
  }
  return wrong;
}

// Cases where libidn2 and the browsers' UTS #46 differ: libidn2 applies the IDNA2008 code point
// table after the UTS #46 mapping, so symbols such as U+2603 (a snowman) are refused. Set
// BV_URL_VERBOSE=1 to list the IDNA cases that differ.
const std::set<std::string> kIdnaDifferences = {
    "ftp://%e2%98%83",
    "https://%e2%98%83",
};

// Short labels that the browsers' UTS #46 accepts (their host as the reference gives it) and
// libidn2's IDNA2008 table refuses: symbols, punctuation and compatibility characters. They stay
// refused; a change of libidn2 that lets one through shows here.
struct StricterTableCase {
  std::string_view host;
  std::string_view reference;
};
constexpr StricterTableCase kStricterTable[] = {
    {"\xE2\x98\x95.example", "xn--53h.example"},       // U+2615 hot beverage
    {"\xC2\xA1.example", "xn--7a.example"},            // U+00A1 inverted !
    {"\xE1\xA7\x9A.example", "xn--pkf.example"},       // U+19DA New Tai Lue one
    {"\xEF\xBE\xB0.example", "xn--pqd.example"},       // U+FFB0 half-width Hangul
    {"\xF0\x9F\x8D\x80.example", "xn--9h8h.example"},  // U+1F340 four-leaf clover
    {"a\xE2\x81\x80"
     "b.example",
     "xn--ab-z5t.example"},  // U+2040 character tie
    {"\xF0\x9D\x8C\xA0ss\xF0\x96\xAB\xB1.example", "xn--ss-ci1ub261a.example"},
    {"\xF0\x90\x8B\xB3\xE2\xB4\x8C\xE0\xBE\xB8.example", "xn--lgd921mvv0m.example"},
};

TEST(UrlConformance, StricterTableThanTheBrowsers) {
  for (const auto& c : kStricterTable) {
    auto url = Url::parse("https://" + std::string(c.host) + "/");
    EXPECT_FALSE(url) << c.host << " now gives " << url->hostname() << " (the browsers give "
                      << c.reference << "): move it out of the known differences";
  }
}

TEST(UrlConformance, UrlTestData) {
  auto doc = load_suite("urltestdata.json");
  if (!doc) GTEST_SKIP() << "URL conformance data not found under " << BV_SHARED_DIR;
  int total = 0, passed = 0;
  for (const auto& t : doc->items) {
    if (t.kind != JsonValue::Kind::object) continue;
    ++total;
    std::string wrong = check_case(t);
    if (wrong.empty()) {
      ++passed;
      continue;
    }
    const std::string input = t.string_member("input").value_or("");
    const std::string base = t.string_member("base").value_or("(none)");
    if (kIdnaDifferences.contains(input)) {
      std::cout << "known IDNA difference: <" << input << "> " << wrong << "\n";
    } else {
      ADD_FAILURE() << "<" << input << "> against <" << base << ">: " << wrong;
    }
  }
  std::cout << "urltestdata.json: " << passed << " of " << total << " cases pass\n";
  EXPECT_GT(total, 500);
}

TEST(UrlConformance, IdnaTestV2) {
  auto doc = load_suite("IdnaTestV2.json");
  if (!doc) GTEST_SKIP() << "IDNA conformance data not found under " << BV_SHARED_DIR;
  int total = 0, passed = 0;
  for (const auto& t : doc->items) {
    if (t.kind != JsonValue::Kind::object) continue;
    const std::string input = t.string_member("input").value_or("");
    // An empty host cannot be written in a URL, and a delimiter would end the host early.
    if (input.empty() || input.find_first_of("/?#\\@:%") != std::string::npos) continue;
    ++total;
    auto expected = t.string_member("output");
    auto url = Url::parse("https://" + input + "/x");
    bool ok = expected ? (url && url->hostname() == *expected &&
                          url->href() == "https://" + *expected + "/x")
                       : !url;
    // libidn2 is stricter than UTS #46 in places, never more lenient: a host that must be
    // refused never gets through.
    EXPECT_TRUE(expected || !url) << "<" << input << "> must fail but gave <" << url->hostname()
                                  << ">";
    if (ok) {
      ++passed;
    } else if (std::getenv("BV_URL_VERBOSE")) {
      std::cout << "IDNA case <" << input << "> expected "
                << (expected ? "<" + *expected + ">" : "failure") << ", got "
                << (url ? "<" + url->hostname() + ">" : "failure: " + url.error().text) << "\n";
    }
  }
  std::cout << "IdnaTestV2.json: " << passed << " of " << total << " cases pass\n";
  EXPECT_GT(total, 1000);
}

}  // namespace
}  // namespace bv::net
