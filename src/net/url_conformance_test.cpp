// The shared URL conformance suites: every case of the URL parser tests, and the UTS #46 cases
// as the host parser meets them.
#include <gtest/gtest.h>

#include <filesystem>

#include "net/url.h"
#include "net/url_testutil.h"

namespace bv::net {
namespace {

using testing::JsonValue;

std::string search_of(const Url& url) {
  return url.query() && !url.query()->empty() ? "?" + *url.query() : "";
}
// Same rule for the fragment: an empty fragment gives "" just as a missing one does.
std::string hash_of(const Url& url) {
  return url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : "";
}

// A missing file yields nullopt so the test can skip, while a file that reads but is not a JSON
// array records a failure and is still returned.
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
  // A case without an input is run on the empty string.
  const std::string input = t.string_member("input").value_or("");
  std::optional<Url> base;
  if (auto base_text = t.string_member("base")) {
    auto parsed = Url::parse(*base_text);
    if (!parsed) {
      // A base that does not parse counts as a pass only when the case expects failure, since the
      // input is then never parsed.
      return t.get("failure") ? "" : "base did not parse: " + parsed.error().text;
    }
    base = std::move(*parsed);
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  // The mere presence of a "failure" member, whatever its value, marks the case as one that must
  // not parse.
  if (t.get("failure")) {
    return url ? "parsed as " + url->href() + " but must fail" : "";
  }
  if (!url) return "failed: " + url.error().text;
  std::string wrong;
  // Compares only the fields the case names, appending each mismatch to one text so a case reports
  // every wrong field at once.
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
    // Reparsed without the base, so the href must parse as an absolute URL on its own.
    auto again = Url::parse(url->href());
    if (!again || again->href() != url->href()) wrong += "href does not read back as itself";
  }
  return wrong;
}

TEST(UrlConformance, UrlTestData) {
  auto doc = load_suite("urltestdata.json");
  if (!doc) GTEST_SKIP() << "URL conformance data not found under " << BV_SHARED_DIR;
  int total = 0, passed = 0;
  for (const auto& t : doc->items) {
    // Items that are not objects are skipped and not counted in the total.
    if (t.kind != JsonValue::Kind::object) continue;
    ++total;
    std::string wrong = check_case(t);
    if (wrong.empty()) {
      ++passed;
      continue;
    }
    ADD_FAILURE() << "<" << t.string_member("input").value_or("") << "> against <"
                  << t.string_member("base").value_or("(none)") << ">: " << wrong;
  }
  std::cout << "urltestdata.json: " << passed << " of " << total << " cases pass\n";
  // Fails when the suite loaded but held far fewer cases than the full data has.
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
    // Each name is put in the host of an https URL, so it goes through the special-scheme host
    // parser; a case without "output" passes only when the whole URL fails to parse.
    auto url = Url::parse("https://" + input + "/x");
    const bool ok = expected ? (url && url->hostname() == *expected &&
                                url->href() == "https://" + *expected + "/x")
                             : !url;
    if (ok) {
      ++passed;
    } else {
      ADD_FAILURE() << "<" << input << "> expected "
                    << (expected ? "<" + *expected + ">" : "failure") << ", got "
                    << (url ? "<" + url->hostname() + ">" : "failure: " + url.error().text);
    }
  }
  std::cout << "IdnaTestV2.json: " << passed << " of " << total << " cases pass\n";
  EXPECT_GT(total, 1000);
}

}  // namespace
}  // namespace bv::net
