/*
 * Tests link sorting and dispatch against a real Shell over fake web views. Each case builds a
 * Fixture and feeds links through handle_deep_link, the link service or the event subscriber. It
 * then runs the posted main-thread work with run_posted and checks the recorded navigations, the
 * stored mod path, the count of window raises and the captured standard error. Sign-in callbacks
 * are recorded at once into `oauth`, so they show before run_posted while mod links do not.
 */
#include "shell/deep_links.h"

#include <gtest/gtest.h>

#include "shell/shell.h"
#include "shell/shell_testutil.h"

namespace bv::shell {
namespace {

// A shell with a website connection set by hand, over the fake web views; the test thread is the
// main thread (run_posted).
struct Fixture {
  // The shell receives `views` by reference, so `views` is declared before `shell`: members are
  // built in declaration order, and the other order would hand the shell an unbuilt object.
  Fixture()
      : clock(std::make_shared<runtime::ManualClock>()),
        shell({"http://localhost:3000", false, Environment::production},
              ConnectionChecker{std::make_shared<const net::HttpClient>()}, clock, views) {
    app.shell = &shell;
    app.show_main_window = [this]() -> Result<void> {
      ++raised;
      // The raise is counted before the failure, so `raised` also counts raises that failed.
      if (raise_error) return fail(*raise_error, ErrorCode::other);
      return {};
    };
    app.handle_oauth_callback = [this](const net::Url& url) { oauth.push_back(url.href()); };
  }
  // Connection id 7 is what makes the website view's label "website-7" in the recorded
  // navigations; the lock is the one the shell's own code holds around the connection.
  void set_connection(ConnectionPhase phase, bool opened = true) {
    Connection c;
    c.url = "http://127.0.0.1:4000/";
    c.id = 7;
    c.phase = phase;
    c.website_opened = opened;
    bv::MutexLock lock(shell.connection_mutex);
    shell.current_connection() = c;
  }
  std::optional<std::string> pending() {
    bv::MutexLock lock(shell.mod_path_mutex);
    return shell.pending_mod_path();
  }
  void set_pending(std::string path) {
    bv::MutexLock lock(shell.mod_path_mutex);
    shell.pending_mod_path() = std::move(path);
  }
  void link(std::string_view text) {
    auto url = net::Url::parse(text);
    ASSERT_TRUE(url) << text;
    handle_deep_link(app, *url);
  }
  std::vector<std::string> navigations() const { return views.navigations(); }

  FakeWebViews views;
  std::shared_ptr<runtime::ManualClock> clock;
  Shell shell;
  LinkTargets app;
  int raised = 0;
  std::optional<std::string> raise_error;
  std::vector<std::string> oauth;
};

TEST(DeepLinks, ModLinkBeforeTheWebsiteOpensIsKeptAndTheLaterOneWins) {
  Fixture f;
  f.link("brivano-vesk://mods/first");
  // Worked example: the scheme matches in any case, the trailing slash is dropped, only `view`
  // survives from the query and the fragment is lost, giving "/mods/abc?view=3d"; being later, it
  // replaces "/mods/first".
  f.link("BRIVANO-VESK://mods/abc/?ref=x&view=3d#frag");
  // Nothing happens until the main thread runs the posted work.
  EXPECT_EQ(f.raised, 0);
  f.views.run_posted();
  EXPECT_EQ(f.pending(), "/mods/abc?view=3d");
  // Each mod link raises the window once, so two links give two raises even though neither
  // navigates.
  EXPECT_EQ(f.raised, 2);
  EXPECT_TRUE(f.navigations().empty());
}

TEST(DeepLinks, ModLinkWhileTheWebsiteIsUpNavigatesAtOnceAndKeepsAStoredPath) {
  for (auto phase : {ConnectionPhase::loading, ConnectionPhase::ready}) {
    Fixture f;
    f.set_connection(phase);
    f.set_pending("/mods/older");
    // The upper-case value "3D" is not carried over: the expected navigation below has no query at
    // all.
    f.link("brivano-vesk://mods/abc?view=3D");
    f.views.run_posted();
    EXPECT_EQ(f.navigations(),
              std::vector<std::string>{"website-7 http://127.0.0.1:4000/mods/abc"});
    // A direct navigation leaves the stored path for the website's first load untouched.
    EXPECT_EQ(f.pending(), "/mods/older");
    EXPECT_EQ(f.raised, 1);
  }
}

TEST(DeepLinks, ModLinkWhileTheWebsiteIsDownOrNotYetOpenedIsStored) {
  struct Case {
    ConnectionPhase phase;
    bool opened;
  };
  // Three failure phases with the website opened, plus a loading website not yet opened: in all
  // four the link is only stored.
  for (auto c : {Case{ConnectionPhase::unreachable, true}, Case{ConnectionPhase::unavailable, true},
                 Case{ConnectionPhase::timeout, true}, Case{ConnectionPhase::loading, false}}) {
    Fixture f;
    f.set_connection(c.phase, c.opened);
    f.link("brivano-vesk://mods/abc");
    f.views.run_posted();
    EXPECT_TRUE(f.navigations().empty());
    EXPECT_EQ(f.pending(), "/mods/abc");
  }
}

TEST(DeepLinks, FailuresAreReportedWithTheirPrefixes) {
  Fixture f;
  f.set_connection(ConnectionPhase::ready);
  f.raise_error = "no window";
  // The first link runs through both failures: navigation fails, then the window raise fails, and
  // each is reported with its own prefix.
  f.views.fail_next("navigate", "gone");
  testing::internal::CaptureStderr();
  f.link("brivano-vesk://mods/abc");
  f.views.run_posted();
  f.views.fail_next("post", "closing");
  f.link("brivano-vesk://mods/abc");
  f.views.fail_next("post", "closing");
  // Host "auth" is not "oauth", so this goes to the browser-login return; the last check shows
  // that its query is not echoed on standard error.
  f.link("brivano-vesk://auth/callback?code=secret&state=s");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Could not open the mod page: gone\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Could not restore the window: no window\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Could not receive the mod link: closing\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Could not receive browser login: closing\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

TEST(DeepLinks, SignInCallbacksGoToTheAccountAndOtherLinksToTheBrowserLoginReturn) {
  Fixture f;
  f.set_connection(ConnectionPhase::ready);
  f.link("brivano-vesk://oauth/anything?code=1");
  // Only the host counts: a port or any path and query still make it a sign-in callback.
  f.link("brivano-vesk://oauth:99/");
  EXPECT_EQ(f.oauth.size(), 2u);
  // Not mod links: each reaches the browser-login return, which has no pending hand-off here and
  // ignores it without a word.
  testing::internal::CaptureStderr();
  for (auto text :
       {"brivano-vesk://mods/", "brivano-vesk://mods/a%20b", "brivano-vesk://mods/a/b",
        "brivano-vesk://mods/abc//", "brivano-vesk://mods:1/abc", "brivano-vesk://u@mods/abc",
        "brivano-vesk:mods/abc", "brivano-vesk://MODS/abc", "brivano-vesk://oauthx/"}) {
    f.link(text);
  }
  f.views.run_posted();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(f.oauth.size(), 2u);
  EXPECT_TRUE(f.navigations().empty());
  // The browser-login return neither navigates nor raises the window.
  EXPECT_EQ(f.raised, 0);
  EXPECT_FALSE(f.pending());
}

TEST(DeepLinks, SecondStartHandsOverOnlyALoneLinkOfTheSchemeAndAlwaysRaises) {
  Fixture f;
  LinkService links({"brivano-vesk"});
  links.listen([&f](std::string_view payload) { on_deep_link_event(f.app, payload); });
  // Only this start carries a link; the next four have no argument, two arguments, another scheme
  // or no URL.
  on_second_instance(f.app, links, {"brivano-vesk://mods/abc?view=3d"}, "/tmp");
  on_second_instance(f.app, links, {}, "/tmp");
  on_second_instance(f.app, links, {"--dev", "brivano-vesk://mods/two"}, "/tmp");
  on_second_instance(f.app, links, {"https://mods/three"}, "/tmp");
  on_second_instance(f.app, links, {"not a url"}, "/tmp");
  // Every start raises the window at once, before any posted work runs.
  EXPECT_EQ(f.raised, 5);
  f.views.run_posted();
  EXPECT_EQ(f.pending(), "/mods/abc?view=3d");
  EXPECT_EQ(f.raised, 6);  // the mod page raises the window once more
}

TEST(DeepLinks, StartLinksFollowTheSameRule) {
  LinkService links({"brivano-vesk"});
  // Two arguments mean no link, even though the second one is a link of the scheme.
  links.record_start({"--dev", "brivano-vesk://mods/abc"});
  EXPECT_TRUE(links.start_links()->empty());
  links.record_start({"Brivano-Vesk://mods/abc"});
  ASSERT_EQ(links.start_links()->size(), 1u);
  // The scheme is accepted in any case, and the kept URL's text has it in lower case.
  EXPECT_EQ(links.start_links()->front().href(), "brivano-vesk://mods/abc");
}

TEST(DeepLinks, UnreadableEventPayloadsAreIgnored) {
  Fixture f;
  testing::internal::CaptureStderr();
  // One unparsable entry ("::") rejects the whole array, so even its valid first link is not
  // dispatched.
  for (auto payload : {"", "{}", "[1]", "[\"brivano-vesk://mods/a\", \"::\"]", "\"x\""}) {
    on_deep_link_event(f.app, payload);
  }
  f.views.run_posted();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(f.pending());
  on_deep_link_event(f.app, "[\"brivano-vesk://mods/a\",\"brivano-vesk://mods/b\"]");
  f.views.run_posted();
  // Both links are dispatched in order, and the later one is the one kept.
  EXPECT_EQ(f.pending(), "/mods/b");
}

}  // namespace
}  // namespace bv::shell
