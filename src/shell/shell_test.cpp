#include "shell/shell.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/poll_testutil.h"
#include "config/build_config.h"
#include "shell/browser_login.h"
#include "shell/shell_testutil.h"
#include "shell/website_load.h"
#include "shell/website_view.h"

namespace bv::shell {
namespace {

using namespace std::chrono_literals;

// One shell over a fake web-view shell, a manual clock and the real checker. The probe's time
// limit is shortened so that the stall case takes a fraction of a second.
struct Fixture {
  explicit Fixture(std::chrono::milliseconds probe_limit = 8000ms)
      : clock(std::make_shared<runtime::ManualClock>()),
        shell({"http://localhost:3000", false, Environment::production},
              ConnectionChecker{std::make_shared<const net::HttpClient>(), probe_limit, 10}, clock,
              views) {}

  Connection connection() {
    bv::MutexLock lock(shell.connection_mutex);
    return *shell.current_connection();
  }
  ConnectionStatus status() {
    auto s = connection_status(shell);
    EXPECT_TRUE(s) << s.error().text;
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : ConnectionStatus{};
  }
  void connect_ok(const std::string& origin) {
    ASSERT_TRUE(connect(shell, Environment::local, origin));
  }

  FakeWebViews views;
  std::shared_ptr<runtime::ManualClock> clock;
  Shell shell;
};

TEST(Connection, StatusBeforeAnyConnectIsNullAndTouchesNoView) {
  Fixture f;
  auto s = connection_status(f.shell);
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  EXPECT_EQ(connection_status_json(*s), "null");
  EXPECT_TRUE(f.views.calls().empty());
}

TEST(Connection, CurrentEnvironmentIsTheLaunchSettingUntilAConnectionExists) {
  WebsitePeer& peer = shared_peer();
  Fixture f;
  EXPECT_EQ(current_environment(f.shell), Environment::production);
  EXPECT_EQ(account::api_base_url(current_environment(f.shell))->href(),
            std::string(build::kProductionApiOrigin) + "/");
  // A connection decides whatever its phase, also when its site could not be reached.
  f.connect_ok(peer.origin("ok"));
  EXPECT_EQ(current_environment(f.shell), Environment::local);
  EXPECT_EQ(account::api_base_url(Environment::local), std::nullopt);
  EXPECT_EQ(account::api_base_url(Environment::staging)->href(),
            std::string(build::kStagingApiOrigin) + "/");
}

TEST(Connection, ProbeOutcomes) {
  WebsitePeer& peer = shared_peer();
  struct Case {
    std::string origin;
    ConnectionPhase phase;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {peer.origin("ok"), ConnectionPhase::loading, std::nullopt},
      {peer.origin("notfound"), ConnectionPhase::unavailable, "The website returned HTTP 404."},
      {peer.origin("down"), ConnectionPhase::unavailable, "The website returned HTTP 503."},
      {peer.origin("stall"), ConnectionPhase::timeout, "The website did not respond in time."},
      {peer.origin("loop"), ConnectionPhase::unreachable,
       "The selected address could not be reached."},
      {"http://127.0.0.1:" + std::to_string(net::testing::free_port()),
       ConnectionPhase::unreachable, "The selected address could not be reached."},
  };
  for (const auto& c : cases) {
    // Only the stall needs a short limit; the others keep the program's own.
    Fixture f(c.phase == ConnectionPhase::timeout ? 300ms : 8000ms);
    ASSERT_TRUE(connect(f.shell, Environment::local, c.origin)) << c.origin;
    auto s = f.status();
    EXPECT_EQ(s.phase, c.phase) << c.origin;
    EXPECT_EQ(s.message, c.message) << c.origin;
    EXPECT_EQ(s.environment, Environment::local);
    EXPECT_EQ(s.url, c.origin + "/");
    // Only a successful probe creates the website web view; every status call hides it until
    // it is ready.
    const std::vector<std::string> expected =
        c.message ? std::vector<std::string>{"hide"} : std::vector<std::string>{"create", "hide"};
    EXPECT_EQ(f.views.ops_for("website-1"), expected) << c.origin;
  }
}

// The probe begun before the page asks to connect stands for the first connect's when that
// connect asks for the same address within ten seconds: one request to the site, its outcome as
// the connection's.
TEST(Connection, TheEarlyProbeStandsForTheFirstConnectToItsAddress) {
  WebsitePeer& peer = shared_peer();
  runtime::Executor executor;
  struct Case {
    std::string behaviour;       // of the launch settings' site
    std::string connect_to;      // the first connect's site
    std::chrono::seconds later;  // from the early probe's start to the connect
    ConnectionPhase phase;
    int launch_requests;  // requests the launch settings' site saw in all
  };
  const Case cases[] = {
      {"ok", "ok", 0s, ConnectionPhase::loading, 1},
      {"slow", "slow", 0s, ConnectionPhase::loading, 1},  // still running: the connect waits
      {"down", "down", 0s, ConnectionPhase::unavailable, 1},
      {"ok", "ok", 9s, ConnectionPhase::loading, 1},
      {"ok", "ok", 11s, ConnectionPhase::loading, 2},  // too old: asked again
      {"ok", "notfound", 0s, ConnectionPhase::unavailable, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour + " then " + c.connect_to + " after " +
                 std::to_string(c.later.count()) + " s");
    auto clock = std::make_shared<runtime::ManualClock>();
    FakeWebViews views;
    Shell shell({peer.origin(c.behaviour), true, Environment::local},
                ConnectionChecker{std::make_shared<const net::HttpClient>(), 8000ms, 10}, clock,
                views);
    const auto before = peer.counts()[c.behaviour];
    probe_ahead(shell, executor);
    if (c.behaviour != "slow") {
      ASSERT_TRUE(testutil::poll_until([&] { return peer.counts()[c.behaviour] == before + 1; }));
    }
    clock->advance(c.later);
    ASSERT_TRUE(connect(shell, Environment::local, peer.origin(c.connect_to)));
    auto status = connection_status(shell);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->phase, c.phase);
    EXPECT_EQ(peer.counts()[c.behaviour] - before, c.launch_requests);
    // A later connect to the same address asks the site itself.
    ASSERT_TRUE(connect(shell, Environment::local, peer.origin(c.behaviour)));
    EXPECT_EQ(peer.counts()[c.behaviour] - before, c.launch_requests + 1);
  }
}

TEST(Connection, IdsCountUpAndTheOldViewIsClosedBeforeTheProbe) {
  WebsitePeer& peer = shared_peer();
  Fixture f;
  f.connect_ok(peer.origin("ok"));
  EXPECT_EQ(f.connection().id, 1u);
  ASSERT_EQ(f.views.created().size(), 1u);
  EXPECT_EQ(f.views.created()[0].label, "website-1");
  EXPECT_EQ(f.views.created()[0].environment, Environment::local);
  f.views.run_posted();
  EXPECT_EQ(f.views.calls().back().op, "navigate");
  EXPECT_EQ(f.views.calls().back().url, peer.origin("ok") + "/");
  EXPECT_TRUE(f.connection().website_opened);

  // The second connection closes website-1 first; its probe (to a 404) creates nothing.
  const auto probes_before = peer.counts()["notfound"];
  ASSERT_TRUE(connect(f.shell, Environment::local, peer.origin("notfound")));
  EXPECT_EQ(f.connection().id, 2u);
  EXPECT_EQ(peer.counts()["notfound"], probes_before + 1);
  EXPECT_EQ(f.views.ops_for("website-1"),
            (std::vector<std::string>{"create", "navigate", "close"}));
  EXPECT_TRUE(f.views.ops_for("website-2").empty());

  f.connect_ok(peer.origin("ok"));
  EXPECT_EQ(f.connection().id, 3u);
  EXPECT_EQ(f.views.open_views(), std::vector<std::string>{"website-3"});
}

TEST(Connection, UnusableLocalUrlLeavesTheConnectionAsItWas) {
  WebsitePeer& peer = shared_peer();
  Fixture f;
  f.connect_ok(peer.origin("ok"));
  const auto calls = f.views.calls().size();
  for (const char* bad : {"http://localhost:3000/app", "http://", "http://10.0.0.1"}) {
    auto r = connect(f.shell, Environment::local, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text == kNotLoopbackOriginText ||
                r.error().text == kUnparsableLocalUrlText);
  }
  EXPECT_EQ(f.connection().id, 1u);
  EXPECT_EQ(f.connection().phase, ConnectionPhase::loading);
  EXPECT_EQ(f.views.calls().size(), calls);
}

TEST(Connection, LoadLimitTurnsLoadingIntoTimeoutAtThirtySeconds) {
  WebsitePeer& peer = shared_peer();
  Fixture f;
  f.connect_ok(peer.origin("ok"));
  f.views.run_posted();
  f.clock->advance(29999ms);
  EXPECT_EQ(f.status().phase, ConnectionPhase::loading);
  // A navigation start restarts the limit.
  EXPECT_TRUE(on_website_navigation(f.shell, {}, 1, Environment::local, peer.origin("ok") + "/a"));
  f.clock->advance(29999ms);
  EXPECT_EQ(f.status().phase, ConnectionPhase::loading);
  f.clock->advance(1ms);
  auto s = f.status();
  EXPECT_EQ(s.phase, ConnectionPhase::timeout);
  EXPECT_EQ(s.message, "The page did not finish loading within 30 seconds.");
  EXPECT_EQ(f.views.calls().back().op, "hide");
  // A page that finishes afterwards does not make it ready.
  on_navigation_completed(f.shell, 1, {false, true, 200});
  EXPECT_EQ(f.status().phase, ConnectionPhase::timeout);
}

// Every change of the connection's phase is told at once, not left to the main page's next poll
// (which comes seldom while the site is shown); what changes nothing tells nothing.
TEST(Connection, PhaseChangesAreToldAtOnce) {
  auto& peer = shared_peer();
  Fixture f;
  f.connect_ok(peer.origin("ok"));
  f.views.run_posted();
  EXPECT_EQ(f.views.told(), 1) << "a new connection: either page may have asked for it";
  on_navigation_completed(f.shell, 1, {false, true, 200});
  EXPECT_EQ(f.views.told(), 2);
  on_navigation_completed(f.shell, 1, {false, true, 200});  // ready already
  on_navigation_completed(f.shell, 2, {false, true, 200});  // no such connection
  set_connection_problem(f.shell, 2, ConnectionPhase::unavailable, "stale");
  EXPECT_EQ(f.views.told(), 2);
  // The shown site navigates: loading again, told once however many starts follow.
  EXPECT_TRUE(on_website_navigation(f.shell, {}, 1, Environment::local, peer.origin("ok") + "/a"));
  on_website_page_load_started(f.shell, 1, peer.origin("ok") + "/a");
  EXPECT_EQ(f.status().phase, ConnectionPhase::loading);
  EXPECT_EQ(f.views.told(), 3);
  on_website_process_ended(f.shell, 1, "crashed");
  EXPECT_EQ(f.views.told(), 4);
  EXPECT_EQ(f.status().phase, ConnectionPhase::unavailable);
}

TEST(Connection, ReadyIsShownAndReprobedEveryThirtySeconds) {
  auto doomed = std::make_unique<WebsitePeer>();
  Fixture f(2000ms);
  f.connect_ok(doomed->origin("ok"));
  f.views.run_posted();
  on_navigation_completed(f.shell, 1, {false, true, 200});
  EXPECT_EQ(f.status().phase, ConnectionPhase::ready);
  EXPECT_EQ(f.views.calls().back().op, "show");
  EXPECT_EQ(connection_status_json(f.status()),
            R"({"phase":"ready","environment":"local","url":")" + doomed->origin("ok") +
                R"(/","message":null})");

  // Two status calls at the same moment past the interval start one probe between them.
  f.clock->advance(30s);
  const auto before = doomed->counts()["ok"];
  auto a = std::async(std::launch::async, [&] { return f.status(); });
  auto b = std::async(std::launch::async, [&] { return f.status(); });
  EXPECT_EQ(a.get().phase, ConnectionPhase::ready);
  EXPECT_EQ(b.get().phase, ConnectionPhase::ready);
  EXPECT_EQ(doomed->counts()["ok"], before + 1);
  f.clock->advance(29s);
  EXPECT_EQ(f.status().phase, ConnectionPhase::ready);
  EXPECT_EQ(doomed->counts()["ok"], before + 1);

  // The site goes away: the next re-probe fails and the view is hidden in the same call.
  doomed.reset();
  f.clock->advance(1s);
  auto s = f.status();
  EXPECT_EQ(s.phase, ConnectionPhase::unreachable);
  EXPECT_EQ(s.message, "The selected address could not be reached.");
  EXPECT_EQ(f.views.calls().back().op, "hide");
}

// With its own timer the program checks a shown site again with no status call from a page:
// every 30 s, and a failed check hides the site and is told.
TEST(Connection, AShownSiteIsCheckedAgainOnTheProgramsOwnClock) {
  auto doomed = std::make_unique<WebsitePeer>();
  runtime::Executor executor;  // outlives the shell, which cancels its timer first
  Fixture f(2000ms);
  f.shell.recheck_on(executor);
  f.connect_ok(doomed->origin("ok"));
  f.views.run_posted();
  on_navigation_completed(f.shell, 1, {false, true, 200});
  const auto before = doomed->counts()["ok"];
  for (int round = 1; round <= 2; ++round) {
    f.clock->advance(29s);
    EXPECT_EQ(doomed->counts()["ok"], before + round - 1) << "too early, round " << round;
    f.clock->advance(1s);
    EXPECT_TRUE(testutil::poll_until([&] { return doomed->counts()["ok"] == before + round; }))
        << "round " << round;
    EXPECT_EQ(f.connection().phase, ConnectionPhase::ready);
  }
  const int told = f.views.told();
  doomed.reset();
  f.clock->advance(30s);
  EXPECT_TRUE(
      testutil::poll_until([&] { return f.connection().phase == ConnectionPhase::unreachable; }));
  EXPECT_TRUE(testutil::poll_until([&] { return f.views.told() > told; }));
  f.views.run_posted();
  EXPECT_EQ(f.views.ops_for(website_label(1)).back(), "hide");
}

TEST(Connection, ALaterConnectWinsWhateverOrderTheProbesFinishIn) {
  WebsitePeer& peer = shared_peer();  // "slow" answers after 400 ms
  Fixture f;
  const int slow_before = peer.counts()["slow"];
  auto first = std::async(std::launch::async, [&] {
    return connect(f.shell, Environment::local, peer.origin("slow"));
  });
  // Wait until the first probe is on its way, then replace the connection.
  bv::testutil::poll_until([&] { return peer.counts()["slow"] != slow_before; });
  ASSERT_EQ(peer.counts()["slow"], slow_before + 1);
  f.connect_ok(peer.origin("ok"));
  ASSERT_TRUE(first.get());
  EXPECT_EQ(f.connection().id, 2u);
  EXPECT_EQ(f.connection().phase, ConnectionPhase::loading);
  EXPECT_TRUE(f.views.ops_for("website-1").empty() ||
              f.views.ops_for("website-1") == std::vector<std::string>{"close"});
  EXPECT_EQ(f.views.open_views(), std::vector<std::string>{"website-2"});
}

// A connect that replaces the connection while the previous one's web view is being created
// (no lock is held then) must not leave that web view behind, hidden but still carrying the
// website's permissions.
TEST(Connection, AViewCreatedForAReplacedConnectionIsClosed) {
  WebsitePeer& peer = shared_peer();
  Fixture f;
  f.views.hold_creation();
  auto first = std::async(std::launch::async,
                          [&] { return connect(f.shell, Environment::local, peer.origin("ok")); });
  ASSERT_TRUE(f.views.wait_for_held_creation());
  // The second connect's probe fails, so it creates nothing of its own.
  ASSERT_TRUE(connect(f.shell, Environment::local, peer.origin("down")));
  f.views.release_creation();
  ASSERT_TRUE(first.get());
  f.views.run_posted();
  EXPECT_TRUE(f.views.open_views().empty());
  EXPECT_EQ(f.views.ops_for("website-1"), (std::vector<std::string>{"close", "create", "close"}));
  EXPECT_EQ(f.connection().phase, ConnectionPhase::unavailable);
}

TEST(Connection, AReplacedConnectionsFirstNavigationClosesItsViewInstead) {
  WebsitePeer& peer = shared_peer();
  Fixture f;
  f.connect_ok(peer.origin("ok"));  // website-1 created, load_website posted, not yet run
  ASSERT_TRUE(connect(f.shell, Environment::local, peer.origin("down")));
  f.views.run_posted();
  const auto ops = f.views.ops_for("website-1");
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "navigate"), 0);
  EXPECT_TRUE(f.views.open_views().empty());
}

TEST(Connection, FailuresOfTheWebViewShellAreRecorded) {
  WebsitePeer& peer = shared_peer();
  {
    Fixture f;
    f.views.fail_next("create", "no main window");
    f.connect_ok(peer.origin("ok"));
    auto s = f.status();
    EXPECT_EQ(s.phase, ConnectionPhase::unavailable);
    EXPECT_EQ(s.message, "The website window could not be opened: no main window");
  }
  {
    Fixture f;
    f.views.fail_next("navigate", "gone");
    f.connect_ok(peer.origin("ok"));
    f.views.run_posted();
    EXPECT_EQ(f.status().message, "The website window could not be opened: gone");
  }
  {
    Fixture f;
    f.connect_ok(peer.origin("ok"));
    const auto probes = peer.counts()["ok"];
    f.views.fail_next("close", "the main thread has shut down");
    f.connect_ok(peer.origin("ok"));
    auto s = f.status();
    EXPECT_EQ(s.phase, ConnectionPhase::unavailable);
    EXPECT_EQ(s.message, "Could not change the connection: the main thread has shut down");
    EXPECT_EQ(peer.counts()["ok"], probes);                 // no probe, no new web view
    EXPECT_TRUE(f.views.ops_for("website-2").size() == 1);  // the hide of this status call
  }
  {
    Fixture f;
    f.connect_ok(peer.origin("ok"));
    f.clock->advance(31s);
    f.views.fail_next("hide", "cannot hide");
    auto s = connection_status(f.shell);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "cannot hide");
    // The timeout found in that call is kept.
    EXPECT_EQ(f.connection().phase, ConnectionPhase::timeout);
  }
}

TEST(Connection, APendingModPageIsOpenedByTheNextWebsiteView) {
  WebsitePeer& peer = shared_peer();
  Fixture f;
  ASSERT_TRUE(connect(f.shell, Environment::local, peer.origin("down")));
  {
    bv::MutexLock lock(f.shell.mod_path_mutex);
    f.shell.pending_mod_path() = "/mods/abc?view=3d";
  }
  f.connect_ok(peer.origin("ok"));
  f.views.run_posted();
  EXPECT_EQ(f.views.calls().back().url, peer.origin("ok") + "/mods/abc?view=3d");
  bv::MutexLock lock(f.shell.mod_path_mutex);
  EXPECT_FALSE(f.shell.pending_mod_path());
}

TEST(WebsiteEvents, PhaseTable) {
  WebsitePeer& peer = shared_peer();
  struct Case {
    ConnectionPhase from;
    NavigationResult event;
    ConnectionPhase to;
    std::optional<std::string> message;
  };
  const std::string http503 = "The website returned HTTP 503.";
  const std::string not_loaded =
      "The page could not be loaded. Check your connection and try again.";
  const Case cases[] = {
      {ConnectionPhase::loading, {true, false, 0}, ConnectionPhase::loading, std::nullopt},
      {ConnectionPhase::loading, {false, true, 0}, ConnectionPhase::loading, std::nullopt},
      {ConnectionPhase::loading, {false, true, 200}, ConnectionPhase::ready, std::nullopt},
      {ConnectionPhase::loading, {false, true, 404}, ConnectionPhase::ready, std::nullopt},
      {ConnectionPhase::loading, {false, true, 503}, ConnectionPhase::unavailable, http503},
      {ConnectionPhase::ready, {false, false, 503}, ConnectionPhase::unavailable, http503},
      {ConnectionPhase::timeout, {false, true, 503}, ConnectionPhase::unavailable, http503},
      {ConnectionPhase::loading, {false, false, 404}, ConnectionPhase::unreachable, not_loaded},
      {ConnectionPhase::ready, {false, false, 0}, ConnectionPhase::unreachable, not_loaded},
      {ConnectionPhase::timeout, {false, true, 200}, ConnectionPhase::timeout, "earlier"},
      {ConnectionPhase::unreachable, {true, false, 0}, ConnectionPhase::unreachable, "earlier"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.connect_ok(peer.origin("ok"));
    {
      bv::MutexLock lock(f.shell.connection_mutex);
      f.shell.current_connection()->phase = c.from;
      if (is_problem_phase(c.from)) f.shell.current_connection()->message = "earlier";
    }
    on_navigation_completed(f.shell, 1, c.event);
    EXPECT_EQ(f.connection().phase, c.to);
    EXPECT_EQ(f.connection().message, c.message);
    // The same event for a replaced id changes nothing.
    on_navigation_completed(f.shell, 7, {false, false, 503});
    EXPECT_EQ(f.connection().phase, c.to);
  }
}

TEST(WebsiteEvents, NavigationPolicyAndLoadRestarts) {
  const std::pair<std::string, NavigationVerdict> cases[] = {
      {"about:blank", NavigationVerdict::allow_blank},
      {"about:blank#x", NavigationVerdict::refuse},
      {"about:srcdoc", NavigationVerdict::refuse},
      {"https://anything.example/x", NavigationVerdict::allow_web},
      {"http://localhost:3000/", NavigationVerdict::allow_web},
      {"http://127.5.5.5:1/", NavigationVerdict::allow_web},
      {"http://[::1]:8080/", NavigationVerdict::allow_web},
      {"http://192.168.1.2/", NavigationVerdict::refuse},
      {"http://example.com/", NavigationVerdict::refuse},
      {"file:///etc/passwd", NavigationVerdict::refuse},
      {"data:text/html,hi", NavigationVerdict::refuse},
      {"brivano-vesk://mods/abc", NavigationVerdict::refuse},
      {"brivano-app://localhost/index.html", NavigationVerdict::refuse},
      {"not a url", NavigationVerdict::refuse},
  };
  for (const auto& [url, verdict] : cases) {
    EXPECT_EQ(website_navigation_verdict(url), verdict) << url;
  }

  WebsitePeer& peer = shared_peer();
  Fixture f;
  f.connect_ok(peer.origin("ok"));
  on_navigation_completed(f.shell, 1, {false, true, 200});
  ASSERT_EQ(f.connection().phase, ConnectionPhase::ready);
  on_website_page_load_started(f.shell, 1, "about:blank");
  EXPECT_EQ(f.connection().phase, ConnectionPhase::ready);
  on_website_page_load_started(f.shell, 2, "https://x.example/");
  EXPECT_EQ(f.connection().phase, ConnectionPhase::ready);
  on_website_page_load_started(f.shell, 1, "https://x.example/");
  EXPECT_EQ(f.connection().phase, ConnectionPhase::loading);

  // The sign-in hand-off takes precedence; new windows go to the default browser only for http(s).
  std::vector<std::string> opened;
  WebsiteHooks hooks{[](Shell&, std::uint64_t, Environment, const net::Url& u) {
                       return u.hostname() == "signin.example";
                     },
                     [&](const std::string& u) -> Result<void> {
                       opened.push_back(u);
                       return {};
                     }};
  EXPECT_FALSE(
      on_website_navigation(f.shell, hooks, 1, Environment::local, "https://signin.example/"));
  BrowserOpens opens;
  on_website_new_window(f.shell, hooks, 1, Environment::local, "https://signin.example/", opens, 1);
  on_website_new_window(f.shell, hooks, 1, Environment::local, "http://example.com/page", opens, 2);
  on_website_new_window(f.shell, hooks, 1, Environment::local, "mailto:a@example.com", opens, 3);
  // A second request of the same click opens nothing.
  on_website_new_window(f.shell, hooks, 1, Environment::local, "http://example.com/2", opens, 2);
  EXPECT_EQ(opened, std::vector<std::string>{"http://example.com/page"});
}

TEST(BrowserOpens, OneLinkPerGestureAFewPerSpanAndOneLineAMinute) {
  const runtime::TimePoint t0{};
  using std::chrono::seconds;
  BrowserOpens opens;
  testing::internal::CaptureStderr();
  struct Case {
    std::uint64_t gesture;
    runtime::Duration at;
    bool allowed;
  };
  const Case cases[] = {
      {0, seconds(0), false},   // no user gesture behind it
      {1, seconds(0), true},    // a click
      {1, seconds(0), false},   // the same click again (a loop of window.open)
      {1, seconds(1), false},   // still the same click, later
      {2, seconds(2), true},    // the next clicks
      {3, seconds(3), true},    // the third in ten seconds
      {4, seconds(4), false},   // three in ten seconds already
      {5, seconds(10), true},   // the first of them has aged out
      {5, seconds(61), false},  // a minute after the first line: the next line
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opens.allow_link("website-1", c.gesture, t0 + c.at), c.allowed)
        << "gesture " << c.gesture << " at " << std::chrono::duration_cast<seconds>(c.at).count();
  }
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(opens.allow_link("website-1", 5, t0 + seconds(62)));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Dropped 1 request(s) of website-1 to open a window: one per click, at most 3 in 10 "
            "s.\n"
            "Dropped 4 request(s) of website-1 to open a window: one per click, at most 3 in 10 "
            "s.\n");
}

// The website's sign-in request is the program's own hand-off: it reaches the hand-off without a
// click (window.open after an await, or on load) and before the links' one-per-click rule, through
// the new-window and navigation handlers alike; a few in ten seconds, the rest dropped and counted.
TEST(BrowserOpens, SignInRequestsNeedNoClickAndOpenAFewPerSpan) {
  Fixture f;
  const std::string sign_in = std::string("https://") + build::kSignInHost +
                              "/realms/brivano-vesk-staging/protocol/openid-connect/auth?state=s";
  int handed_off = 0;
  std::vector<std::string> opened;
  WebsiteHooks hooks{[&](Shell&, std::uint64_t, Environment environment, const net::Url& u) {
                       if (!is_sign_in_authorize_url(u, environment)) return false;
                       ++handed_off;
                       return true;
                     },
                     [&](const std::string& u) -> Result<void> {
                       opened.push_back(u);
                       return {};
                     }};
  BrowserOpens opens;
  testing::internal::CaptureStderr();
  // A click opens a link; the sign-in requests after it, without a click, are not links.
  on_website_new_window(f.shell, hooks, 1, Environment::local, "https://example.com/", opens, 1);
  on_website_new_window(f.shell, hooks, 1, Environment::local, sign_in, opens, 0);
  on_website_new_window(f.shell, hooks, 1, Environment::local, sign_in, opens, 1);
  EXPECT_FALSE(website_navigation_allowed(f.shell, hooks, 1, Environment::local, sign_in, opens));
  EXPECT_EQ(handed_off, 3);
  // A page asking in a loop: dropped, and still never navigated to or opened as a link.
  for (int i = 0; i < 5; ++i) {
    on_website_new_window(f.shell, hooks, 1, Environment::local, sign_in, opens, 0);
    EXPECT_FALSE(website_navigation_allowed(f.shell, hooks, 1, Environment::local, sign_in, opens));
  }
  EXPECT_EQ(handed_off, 3);
  f.clock->advance(BrowserOpens::kOpenSpan);
  on_website_new_window(f.shell, hooks, 1, Environment::local, sign_in, opens, 0);
  EXPECT_EQ(handed_off, 4);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Dropped 1 sign-in request(s) of website-1: at most 3 in 10 s.\n");
  // Only the website's sign-in request passes without a click.
  on_website_new_window(f.shell, hooks, 1, Environment::local, "https://example.com/2", opens, 0);
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace bv::shell
