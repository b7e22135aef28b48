#include "shell/website_load.h"

#include <gtest/gtest.h>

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
