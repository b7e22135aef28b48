#include "shell/website_load.h"

#include <gtest/gtest.h>

#include "config/build_config.h"
#include "shell/browser_handoff.h"
#include "shell/shell_testutil.h"

namespace bv::shell {
namespace {

using namespace std::chrono_literals;

// A shell whose connection 1 is put in place directly (no probe), over a fake web-view shell.
struct Fixture {
  explicit Fixture(ConnectionPhase phase)
      : clock(std::make_shared<runtime::ManualClock>()),
        shell({"http://localhost:3000", false, Environment::local},
              ConnectionChecker{std::make_shared<const net::HttpClient>(), 8000ms, 10}, clock,
              views) {
    Connection c;
    c.url = "http://127.0.0.1:9/";
    c.environment = Environment::local;
    c.phase = phase;
    c.id = 1;
    c.load_started = clock->now();
    c.last_probe = clock->now();
    bv::MutexLock lock(shell.connection_mutex);
    shell.current_connection() = c;
  }
  Connection connection() {
    bv::MutexLock lock(shell.connection_mutex);
    return *shell.current_connection();
  }

  FakeWebViews views;
  std::shared_ptr<runtime::ManualClock> clock;
  Shell shell;
};

const std::string kSite = "http://127.0.0.1:9/";
const NavigationResult kCancelled{true, false, 0, kSite, kSite + "file.zip"};
const NavigationResult kOk{false, true, 200, kSite + "next"};

TEST(WebsiteLoads, ACancelledLoadThatNothingFollowsPutsThePhaseBack) {
  struct Case {
    const char* name;
    ConnectionPhase before;
  };
  for (const Case c :
       {Case{"ready site", ConnectionPhase::ready}, Case{"first load", ConnectionPhase::loading}}) {
    Fixture f(c.before);
    const auto started_at = f.connection().load_started;
    WebsiteLoads loads(f.shell, 1, kSite);
    f.clock->advance(5s);
    loads.started("http://127.0.0.1:9/file.zip");
    EXPECT_EQ(f.connection().phase, ConnectionPhase::loading) << c.name;
    EXPECT_EQ(f.connection().load_started, started_at + 5s) << c.name;
    loads.completed(kCancelled);
    EXPECT_EQ(f.connection().phase, c.before) << c.name;
    // The load limit keeps counting from before the cancelled load.
    EXPECT_EQ(f.connection().load_started, started_at) << c.name;

    // The next ordinary load moves the phase as usual.
    loads.started("http://127.0.0.1:9/next");
    EXPECT_EQ(f.connection().phase, ConnectionPhase::loading) << c.name;
    loads.completed(kOk);
    EXPECT_EQ(f.connection().phase, ConnectionPhase::ready) << c.name;
  }
}

TEST(WebsiteLoads, ACancelledLoadReplacedByAnotherLeavesTheNewOneToDecide) {
  // The replacing load may start before or after the old one reports its cancellation.
  for (bool start_first : {true, false}) {
    Fixture f(ConnectionPhase::ready);
    WebsiteLoads loads(f.shell, 1, kSite);
    loads.started("http://127.0.0.1:9/a");
    if (start_first) {
      loads.started("http://127.0.0.1:9/b");
      loads.completed(kCancelled);
    } else {
      loads.completed(kCancelled);
      loads.started("http://127.0.0.1:9/b");
    }
    EXPECT_EQ(f.connection().phase, ConnectionPhase::loading) << start_first;
    loads.completed(kOk);
    EXPECT_EQ(f.connection().phase, ConnectionPhase::ready) << start_first;
  }
}

TEST(WebsiteLoads, CancellationsNeverLeaveAProblemOrReachAReplacedConnection) {
  {
    Fixture f(ConnectionPhase::ready);
    WebsiteLoads loads(f.shell, 1, kSite);
    loads.started("http://127.0.0.1:9/a");
    set_connection_problem(f.shell, 1, ConnectionPhase::timeout, "late");
    loads.completed(kCancelled);
    EXPECT_EQ(f.connection().phase, ConnectionPhase::timeout);
    EXPECT_EQ(f.connection().message, "late");
  }
  {
    Fixture f(ConnectionPhase::ready);
    WebsiteLoads stale(f.shell, 7, kSite);
    stale.started("http://127.0.0.1:9/a");
    stale.completed(kCancelled);
    stale.completed({false, false, 503});
    EXPECT_EQ(f.connection().phase, ConnectionPhase::ready);
  }
  {
    // The first "about:blank" of a new view is neither a phase change nor a state to go back to.
    Fixture f(ConnectionPhase::ready);
    WebsiteLoads loads(f.shell, 1, kSite);
    loads.started("about:blank");
    loads.completed({false, true, 0});
    EXPECT_EQ(f.connection().phase, ConnectionPhase::ready);
  }
}

TEST(WebsiteLoads, ALoadThatLeavesTheSiteGoesBackOnceThenShowsTheProblem) {
  struct Case {
    const char* name;
    NavigationResult ending;
  };
  const Case cases[] = {
      {"redirect to about:blank", {false, true, 0, "about:blank"}},
      {"refused redirect to data:", {true, false, 0, kSite + "to-data", "data:text/html,x"}},
      {"redirect to javascript:", {false, false, 0, kSite + "page", "javascript:void(0)"}},
      {"redirect to ftp:", {false, false, 0, kSite + "page", kSite + "to-ftp", true}},
  };
  for (const Case& c : cases) {
    Fixture f(ConnectionPhase::loading);
    WebsiteLoads loads(f.shell, 1, kSite);
    loads.started(kSite + "page");
    loads.completed({false, true, 200, kSite + "page"});
    ASSERT_EQ(f.connection().phase, ConnectionPhase::ready) << c.name;

    // Off the site: never ready; the last site page loads again.
    loads.started(kSite + "away");
    loads.completed(c.ending);
    EXPECT_EQ(f.connection().phase, ConnectionPhase::loading) << c.name;
    f.views.run_posted();
    EXPECT_EQ(f.views.navigations(), std::vector<std::string>{"website-1 " + kSite + "page"})
        << c.name;
    loads.started(kSite + "page");
    loads.completed({false, true, 200, kSite + "page"});
    EXPECT_EQ(f.connection().phase, ConnectionPhase::ready) << c.name;

    // Again within the minute: the problem screen, with no further load.
    f.clock->advance(30s);
    loads.started(kSite + "away");
    loads.completed(c.ending);
    EXPECT_EQ(f.connection().phase, ConnectionPhase::unavailable) << c.name;
    EXPECT_EQ(f.connection().message, std::string(kLeftSiteText)) << c.name;
    f.views.run_posted();
    EXPECT_EQ(f.views.navigations().size(), 1u) << c.name;
  }

  // A navigation refused before it started (a mailto: link) leaves the page shown as it was.
  Fixture f(ConnectionPhase::ready);
  WebsiteLoads loads(f.shell, 1, kSite);
  loads.started(kSite);
  loads.completed(kOk);
  loads.completed({true, false, 0, kSite + "next", "mailto:a@example.com"});
  f.views.run_posted();
  EXPECT_EQ(f.connection().phase, ConnectionPhase::ready);
  EXPECT_TRUE(f.views.navigations().empty());
}

// The website's sign-in request, as a server redirect answers a page with it: the hand-off
// takes it out of the view. Taking it is not the site leaving its view, whether the view had
// shown a site page yet (the first page, or the mod page a link opens) or not: the browser opens
// once, nothing is loaded again, and the callback page loads and shows as any page does.
TEST(WebsiteLoads, ASignInRedirectIsHandedOffOnceAndItsCallbackPageShows) {
  const std::string sign_in =
      std::string("https://") + build::kSignInHost +
      "/realms/brivano-vesk-staging/protocol/openid-connect/auth?client_id=web&response_type=code"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fapi%2Fauth%2Fcallback%2Fkeycloak&state=st-1"
      "&code_challenge=abc&code_challenge_method=S256";
  const std::string callback_page =
      kSite + "api/auth/callback/keycloak?desktop=1&code=c1&state=st-1";
  struct Case {
    const char* name;
    std::string page;     // the page whose load the server answers with the redirect
    bool shown_before;    // a site page was shown before it
    std::string showing;  // what the view shows once the refused redirect has ended its load
  };
  const Case cases[] = {
      {"the site's first page", kSite, false, "about:blank"},
      {"the mod page of a link", kSite + "mods/m1?view=3d", false, "about:blank"},
      {"a page after a shown one", kSite + "account", true, kSite},
  };
  for (const Case& c : cases) {
    Fixture f(ConnectionPhase::loading);
    std::vector<std::string> opened;
    WebsiteHooks hooks{
        [&](Shell& shell, std::uint64_t id, Environment environment, const net::Url& url) {
          return intercept_browser_login(shell, id, environment, url,
                                         [&](const std::string& u) -> Result<void> {
                                           opened.push_back(u);
                                           return {};
                                         });
        },
        nullptr};
    BrowserOpens opens;
    WebsiteLoads loads(f.shell, 1, kSite);
    if (c.shown_before) {
      loads.started(kSite);
      loads.completed({false, true, 200, kSite});
    }
    loads.started(c.page);
    EXPECT_FALSE(website_navigation_allowed(f.shell, hooks, 1, Environment::local, sign_in, opens))
        << c.name;
    loads.completed({true, false, 0, c.showing, sign_in});
    f.views.run_posted();
    EXPECT_EQ(opened.size(), 1u) << c.name;
    EXPECT_TRUE(f.views.navigations().empty()) << c.name;
    EXPECT_EQ(f.connection().phase, ConnectionPhase::ready) << c.name;
    EXPECT_EQ(f.connection().message, std::nullopt) << c.name;

    auto answer = net::Url::parse("brivano-vesk://auth/callback?state=st-1&code=c1");
    ASSERT_TRUE(answer);
    return_from_browser_login(f.shell, *answer, []() -> Result<void> { return {}; });
    EXPECT_EQ(f.views.navigations(), std::vector<std::string>{"website-1 " + callback_page})
        << c.name;
    loads.started(callback_page);
    EXPECT_EQ(f.connection().phase, ConnectionPhase::loading) << c.name;
    loads.completed({false, true, 200, callback_page});
    EXPECT_EQ(f.connection().phase, ConnectionPhase::ready) << c.name;
  }
}

// The same redirect once the view's bound on sign-in requests is spent: the request is dropped
// and no browser opens. A view that shows no site page yet would wait for the load limit behind
// the loading screen; it shows the problem at once. A shown page stays shown.
TEST(WebsiteLoads, ADroppedSignInRedirectShowsTheProblemUnlessAPageIsShown) {
  const std::string sign_in = std::string("https://") + build::kSignInHost +
                              "/realms/brivano-vesk-staging/protocol/openid-connect/auth?client_id="
                              "web&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fapi"
                              "%2Fauth%2Fcallback%2Fkeycloak&state=st-1&code_challenge=abc&code_"
                              "challenge_method=S256";
  struct Case {
    const char* name;
    std::string page;
    bool shown_before;
    std::string showing;
    ConnectionPhase phase;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"the site's first page", kSite, false, "about:blank", ConnectionPhase::unavailable,
       std::string(kBrowserOpenFailedText)},
      {"the mod page of a link", kSite + "mods/m1", false, "about:blank",
       ConnectionPhase::unavailable, std::string(kBrowserOpenFailedText)},
      {"a page after a shown one", kSite + "account", true, kSite, ConnectionPhase::ready,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f(ConnectionPhase::ready);
    int opened = 0;
    WebsiteHooks hooks{
        [&](Shell& shell, std::uint64_t id, Environment environment, const net::Url& url) {
          return intercept_browser_login(shell, id, environment, url,
                                         [&](const std::string&) -> Result<void> {
                                           ++opened;
                                           return {};
                                         });
        },
        nullptr};
    BrowserOpens opens;
    WebsiteLoads loads(f.shell, 1, kSite);
    for (int i = 0; i < BrowserOpens::kOpensPerSpan; ++i) {
      EXPECT_FALSE(
          website_navigation_allowed(f.shell, hooks, 1, Environment::local, sign_in, opens));
    }
    ASSERT_EQ(opened, BrowserOpens::kOpensPerSpan) << c.name;
    if (c.shown_before) {
      loads.started(kSite);
      loads.completed({false, true, 200, kSite});
    } else {
      bv::MutexLock lock(f.shell.connection_mutex);
      f.shell.current_connection()->phase = ConnectionPhase::loading;
    }
    testing::internal::CaptureStderr();
    loads.started(c.page);
    EXPECT_FALSE(website_navigation_allowed(f.shell, hooks, 1, Environment::local, sign_in, opens))
        << c.name;
    loads.completed({true, false, 0, c.showing, sign_in});
    f.views.run_posted();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Dropped 1 sign-in request(s)"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(opened, BrowserOpens::kOpensPerSpan) << c.name;
    EXPECT_TRUE(f.views.navigations().empty()) << c.name;
    EXPECT_EQ(f.connection().phase, c.phase) << c.name;
    EXPECT_EQ(f.connection().message, c.message) << c.name;
    if (c.message) {
      EXPECT_FALSE(f.connection().pending_login) << c.name;
    }
  }
}

TEST(WebsiteLoads, TheNavigationHandlerOnlyDecides) {
  // Subframes are asked too, so allowing a navigation must not move the phase.
  Fixture f(ConnectionPhase::ready);
  std::vector<std::string> intercepted;
  WebsiteHooks hooks{[&](Shell&, std::uint64_t, Environment, const net::Url& u) {
                       intercepted.push_back(u.href());
                       return u.hostname() == "signin.example";
                     },
                     nullptr};
  BrowserOpens opens;
  EXPECT_TRUE(website_navigation_allowed(f.shell, hooks, 1, Environment::local,
                                         "https://ads.example/frame", opens));
  EXPECT_TRUE(website_navigation_allowed(f.shell, hooks, 1, Environment::local,
                                         "http://127.0.0.1:9/page", opens));
  EXPECT_FALSE(website_navigation_allowed(f.shell, hooks, 1, Environment::local,
                                          "http://example.com/", opens));
  EXPECT_FALSE(website_navigation_allowed(f.shell, hooks, 1, Environment::local,
                                          "https://signin.example/auth", opens));
  EXPECT_EQ(intercepted.size(), 4u);
  EXPECT_EQ(f.connection().phase, ConnectionPhase::ready);
}

}  // namespace
}  // namespace bv::shell
