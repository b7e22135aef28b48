/*
 * Tests the self-updater end to end against a local HTTPS fixture that serves a temporary
 * directory and answers status, redirect and trickle paths. SetUp builds a test PKI, starts the
 * fixture, makes two minisign keys and creates a client that trusts the test CA. release() writes
 * and signs a build and returns a description pointing at it. updater() builds a SelfUpdater whose
 * endpoint is on that fixture. The tests cover check() answers, which signed downloads are
 * accepted or refused, download failures including the clock-based limit, and the two pure
 * helpers.
 */
#include "updates/self_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "json/value.h"
#include "net/http_testutil.h"
#include "platform/program.h"
#include "platform/program_testutil.h"
#include "updates/app_update_task.h"
#include "updates/minisign_testutil.h"

namespace bv::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bv::testutil::TempDir;

// Moves 700 s forward at every reading: a download that reads it after each piece runs over the
// 1,800 s limit by its third piece.
class SteppingClock final : public runtime::Clock {
 public:
  // Each reading returns the current step times 700 s and then advances, so the first reading is
  // 700 s, the second 1,400 s, and so on. fetch_add keeps this sequence intact even if threads
  // read concurrently.
  [[nodiscard]] runtime::TimePoint now() const override {
    return runtime::TimePoint(runtime::Duration(steps_.fetch_add(1) * 700s));
  }
  // Never waits and never moves time; it only reports the predicate's current value.
  bool wait_until(bv::MutexLock&, std::condition_variable_any&, runtime::TimePoint,
                  const std::function<bool()>& pred) override {
    return pred();
  }

 private:
  // Starts at 1 so that the first reading is 700 s rather than zero.
  mutable std::atomic<std::int64_t> steps_{1};
};

class SelfUpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the fixture needs the PKI, and the client gets the CA so it accepts the
  // fixture's HTTPS certificate. The "release" key signs good builds, and "other" supplies the
  // wrong key for a refusal case.
  void SetUp() override {
    fs::create_directories(files);
    fs::create_directories(tmp / "pki");
    pki = net::testing::make_test_pki(tmp / "pki");
    ASSERT_FALSE(pki.ca_pem.empty());
    fixture = std::make_unique<net::testing::HttpFixture>(&pki, files);
    ASSERT_TRUE(fixture->ok());
    auto k = testing::make_minisign_key(tmp.path(), "release");
    auto o = testing::make_minisign_key(tmp.path(), "other");
    ASSERT_TRUE(k && o);
    key = *k;
    other = *o;
    client = std::make_shared<net::HttpClient>(net::HttpClientOptions{.extra_ca_pem = pki.ca_pem});
  }

  // Files written here are served by the fixture under /files/.
  void put(const std::string& name, const std::string& content) {
    std::ofstream(files / name, std::ios::binary) << content;
  }

  // Serves `bytes` as NAME, signed by `by` with `comment`; returns the release description JSON.
  std::string release(const std::string& version, const std::string& name, const std::string& bytes,
                      const testing::MinisignKey& by, const std::string& comment,
                      bool legacy = false) {
    // The build is written before signing because the signer works from the file's path.
    put(name, bytes);
    auto sig = testing::minisign_sign(by, files / name, comment, legacy);
    EXPECT_TRUE(sig);
    // The signature travels only inside the description, so the detached .minisig file is removed
    // from the served directory.
    fs::remove(files / (name + ".minisig"));
    // The signature is JSON-escaped because a minisign signature file spans several lines.
    return "{\"version\":\"" + version + "\",\"url\":\"" + fixture->https("/files/" + name) +
           "\",\"signature\":" + json_string(sig.value_or("")) + "}";
  }

  // Escapes the text through the JSON writer, quotes included.
  static std::string json_string(const std::string& s) {
    std::string out;
    json::write_string(out, s);
    return out;
  }

  // An empty public_key selects the release key, so this helper cannot build a keyless updater;
  // the keyless case builds its settings by hand. The current version is 1.0.0, the platform is
  // this machine's, and the clock is a ManualClock unless one is given.
  SelfUpdater updater(const std::string& endpoint, std::string public_key = "",
                      std::shared_ptr<runtime::Clock> clock = nullptr) {
    SelfUpdaterSettings s;
    s.endpoint = fixture->https(endpoint);
    s.current_version = "1.0.0";
    s.public_key = public_key.empty() ? key.public_key : public_key;
    s.platform = platform::release_platform();
    return SelfUpdater(s, client, clock ? clock : std::make_shared<runtime::ManualClock>());
  }

  TempDir tmp;
  fs::path files = tmp / "files";
  net::testing::TestPki pki;
  std::unique_ptr<net::testing::HttpFixture> fixture;
  testing::MinisignKey key, other;
  std::shared_ptr<net::HttpClient> client;
};

TEST_F(SelfUpdaterTest, EndpointAnswers) {
  // Only 9.9.9 is newer than the updater's 1.0.0; the same, older and pre-release descriptions
  // must all yield none.
  put("release.json", release("9.9.9", "app.bin", "new build", key, "version:9.9.9"));
  put("bad.json", "{\"version\": \"9.9.9\", ");
  put("no-url.json", "{\"version\": \"9.9.9\", \"signature\": \"x\"}");
  // Version "9.9" fails to parse, and the version is checked before the URL.
  put("bad-version.json", "{\"version\": \"9.9\", \"url\": \"https://a/\", \"signature\": \"\"}");
  // A newer version with a plain-http URL, which the https check refuses.
  put("plain-http.json", "{\"version\": \"9.9.9\", \"url\": \"" + fixture->http("/files/app.bin") +
                             "\", \"signature\": \"\"}");
  put("same.json", release("1.0.0", "same.bin", "same", key, "version:1.0.0"));
  put("older.json", release("0.9.0", "older.bin", "older", key, "version:0.9.0"));
  put("pre.json", release("1.0.0-rc.1", "pre.bin", "pre", key, "version:1.0.0-rc.1"));

  auto newer = updater("/files/release.json").check();
  ASSERT_TRUE(newer) << newer.error().text;
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->version, "9.9.9");

  // /status/204 reports no release, and the other three are valid but not newer, so all four give
  // none without an error.
  for (const char* none :
       {"/status/204", "/files/same.json", "/files/older.json", "/files/pre.json"}) {
    auto r = updater(none).check();
    ASSERT_TRUE(r) << none << ": " << r.error().text;
    EXPECT_FALSE(*r) << none << ": not newer than 1.0.0";
  }

  struct Failure {
    const char* endpoint;
    std::string text_starts;
  };
  // Each endpoint fails at a different step: the HTTP status, the JSON, a missing field, the
  // version, the URL scheme, or a redirect to http that the client refuses because only https
  // redirects are allowed.
  const Failure failures[] = {
      {"/status/500", "the release endpoint answered HTTP 500"},
      {"/status/200", "the release description is not valid: "},
      {"/files/bad.json", "the release description is not valid: "},
      {"/files/no-url.json", "the release description is not valid: missing field `url`"},
      {"/files/bad-version.json", "the release description is not valid: \"9.9\" is not"},
      {"/files/plain-http.json", "the release description is not valid: the download URL"},
      {"/redirect-to?url=http%3A%2F%2F127.0.0.1%2Fstatus%2F204", "Unsupported protocol"},
  };
  for (const Failure& f : failures) {
    auto r = updater(f.endpoint).check();
    ASSERT_FALSE(r) << f.endpoint;
    EXPECT_TRUE(r.error().text.starts_with(f.text_starts)) << f.endpoint << ": " << r.error().text;
  }

  // Without a signing key nothing is asked: the 500 is never seen.
  SelfUpdaterSettings unsigned_settings;
  // A request would get a 500 and code refused, so receiving unavailable shows the key check ran
  // first.
  unsigned_settings.endpoint = fixture->https("/status/500");
  unsigned_settings.current_version = "1.0.0";
  auto keyless =
      SelfUpdater(unsigned_settings, client, std::make_shared<runtime::ManualClock>()).check();
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().code, ErrorCode::unavailable);
}

TEST(TrustedComment, NamesTheVersionAndThePlatform) {
  EXPECT_EQ(trusted_comment("1.5.0", "linux-x86_64"), "version:1.5.0 platform:linux-x86_64");
}

TEST_F(SelfUpdaterTest, DownloadsOnlyWhatTheKeySignedForThatVersionAndPlatform) {
  // A minimal program for this machine, so the format check passes and only the signature and its
  // comment decide each case.
  const std::string bytes = platform::testing::this_machine_program("new build");
  const std::string here = platform::release_platform();
  const std::string comment = "version:9.9.9 platform:" + here;
  struct Case {
    const char* what;
    std::string description;
    std::optional<std::string> refusal;  // none: accepted
  };
  const std::string good = release("9.9.9", "app.bin", bytes, key, comment);
  std::string tampered_comment = good;
  // The first "version:9.9.9" in the JSON lies inside the signature's trusted comment, because the
  // description's own version has quotes between the key and the value. Replacing those 13
  // characters changes the comment without re-signing it.
  tampered_comment.replace(tampered_comment.find("version:9.9.9"), 13, "version:9.9.8");
  // Signed over the real bytes, after which the served file is replaced by the bytes plus "!", so
  // the signature no longer matches what is downloaded.
  std::string tampered_file = release("9.9.9", "tampered.bin", bytes, key, comment);
  put("tampered.bin", bytes + "!");
  const std::string not_stated =
      "the download was refused: its signature does not state version 9.9.9 for " + here;
  const std::string not_a_program =
      "the download was refused: the update is not a program for this computer: ";
  // The prehashed and legacy cases use the release key with the exact comment and must be
  // accepted. Every other case breaks one rule: the file, the comment's signature, the key, the
  // comment's wording or order, or the program format.
  const Case cases[] = {
      {"prehashed", good, std::nullopt},
      {"legacy", release("9.9.9", "legacy.bin", bytes, key, comment, true), std::nullopt},
      {"tampered file", tampered_file, "the download was refused: the signature does not match"},
      {"tampered trusted comment", tampered_comment,
       "the download was refused: the trusted comment's signature does not match"},
      {"other key", release("9.9.9", "other.bin", bytes, other, comment),
       "the download was refused: the signature was made with another key"},
      {"version mismatch",
       release("9.9.9", "mismatch.bin", bytes, key, "version:9.9.8 platform:" + here), not_stated},
      {"comment with more", release("9.9.9", "more.bin", bytes, key, comment + " file:x"),
       not_stated},
      {"no platform stated", release("9.9.9", "bare.bin", bytes, key, "version:9.9.9"), not_stated},
      {"signed for another platform",
       release("9.9.9", "windows.bin", bytes, key, "version:9.9.9 platform:windows-x86_64"),
       not_stated},
      {"platform before version",
       release("9.9.9", "swapped.bin", bytes, key, "platform:" + here + " version:9.9.9"),
       not_stated},
      {"another processor's build signed for this platform",
       release("9.9.9", "arm.bin", platform::testing::other_machine_program("new build"), key,
               comment),
       not_a_program + "it is built for another processor"},
      {"a script signed for this platform",
       release("9.9.9", "script.sh", "#!/bin/sh\necho new build\n", key, comment),
       not_a_program + "it is not an ELF file"},
  };
  // Each round rewrites release.json and runs a fresh check and download through
  // check_and_download. A refusal must carry code refused and exactly the expected text.
  for (const Case& c : cases) {
    put("release.json", c.description);
    // An AppUpdate over tmp/data exists in every round, yet that directory must still be absent
    // after the loop.
    AppUpdate app_update(tmp / "data");
    auto u = updater("/files/release.json");
    auto got = check_and_download(u);
    if (!c.refusal) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text;
      ASSERT_TRUE(*got) << c.what;
      EXPECT_EQ((*got)->version, "9.9.9");
      EXPECT_EQ((*got)->bytes, bytes) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text, *c.refusal) << c.what;
      EXPECT_EQ(got.error().code, ErrorCode::refused) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "data")) << "nothing is written while checking or downloading";
}

TEST_F(SelfUpdaterTest, DownloadFailures) {
  // One signature over the one-byte x.bin, with the right comment, is reused for every description
  // below; each download here fails before verification is reached.
  const std::string sig = testing::minisign_sign(
                              key,
                              [&] {
                                put("x.bin", "x");
                                return files / "x.bin";
                              }(),
                              "version:9.9.9 platform:" + platform::release_platform())
                              .value_or("");
  auto description = [&](const std::string& path) {
    return ReleaseDescription{"9.9.9", fixture->https(path), sig};
  };
  // Only download() runs, so the endpoint is never contacted and any endpoint would do.
  auto missing = updater("/status/204").download(description("/status/404"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "the download answered HTTP 404");

  // The redirect target is plain http, which the client refuses, and the error text gets the
  // download's context as a prefix.
  auto to_http = updater("/status/204")
                     .download(description("/redirect-to?url=" + fixture->http("/files/x.bin")));
  ASSERT_FALSE(to_http);
  EXPECT_TRUE(to_http.error().text.starts_with("the download failed: Unsupported protocol"))
      << to_http.error().text;

  // Ten pieces, 20 ms apart; the clock passes 1,800 s by the third reading after the start.
  auto slow = updater("/status/204", "", std::make_shared<SteppingClock>())
                  .download(description("/trickle/10000"));
  // The first reading is 700 s, so the deadline is 2,500 s. The sink then reads 1,400 s and 2,100
  // s for the first two pieces and 2,800 s for the third, which stops the transfer with
  // past_deadline set.
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "the download took longer than 1800 s");
  EXPECT_EQ(slow.error().code, ErrorCode::timed_out);
}

// A description of up to 64 KiB can hold a download URL whose host is thousands of one-letter
// international labels; it is refused as a URL, without mapping each label.
TEST(ReleaseDescription, ALongInternationalHostIsNoDownloadUrl) {
  // Each label with its dot is three bytes, so 60,000 bytes make 20,000 labels. The description
  // stays under the 65,536-byte limit, which means the URL check, not the size limit, refuses it.
  std::string labels;
  while (labels.size() < 60000) labels += "\xC3\xA9.";
  auto r = read_release_description(
      R"({"version":"9.9.9","url":"https://)" + labels + R"(cdn.example/app","signature":""})",
      parse_version("1.0.0").value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "the release description is not valid: the download URL is not an https URL");
}

// Origins with and without a final slash must give the same URL.
TEST(ReleaseEndpoint, JoinsTheOriginAndThePlatform) {
  EXPECT_EQ(release_endpoint("https://api.example.com", "linux-x86_64"),
            "https://api.example.com/api/desktop/releases/latest?platform=linux-x86_64");
  EXPECT_EQ(release_endpoint("https://api.example.com/", "linux-x86_64"),
            "https://api.example.com/api/desktop/releases/latest?platform=linux-x86_64");
}

}  // namespace
}  // namespace bv::updates
