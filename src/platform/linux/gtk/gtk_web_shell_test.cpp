// Runs real windows and web views; needs a display (the test command runs it under Xvfb).
#include "platform/linux/gtk/gtk_web_shell.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/glib_ptr.h"
#include "platform/linux/gtk/bridge_scripts.h"
#include "platform/linux/gtk/gui_testutil.h"

namespace bv::platform::gtk {
namespace {

using namespace std::chrono_literals;

using bv::platform::testutil::spin_until;

constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'";

// The own page calls the bridge, then reports what came back; the inline script must not run.
constexpr const char* kOwnIndex =
    "<!doctype html><html><head><meta charset=utf-8><script type=module src=/t.mjs></script>"
    "</head><body><script>window.inlineRan = true;</script></body></html>";
constexpr const char* kOwnScript = R"JS(
const b = window.__BRIVANO__;
const out = {};
try { out.echo = await b.invoke('echo', { a: 1, s: 'h\u00e9' }); } catch (e) { out.echoErr = e; }
try { await b.invoke('refuse'); } catch (e) { out.refused = e; }
await b.invoke('nul\u0000name').catch(() => {});
out.inline = window.inlineRan === true;
out.tamper = (() => { try { window.__BRIVANO__ = null; } catch (_) {} return window.__BRIVANO__ === b; })();
await b.invoke('report', out);
)JS";

constexpr const char* kSitePage = R"HTML(<!doctype html><html><body>
<iframe src="http://localhost:PORT/frame"></iframe>
<script>
window.__BRIVANO__.invoke('whoami', {frame: 'top'}).catch(() => {});
</script></body></html>)HTML";
constexpr const char* kSiteFrame = R"HTML(<!doctype html><html><body><script>
window.__BRIVANO__.invoke('whoami', {frame: 'iframe'}).catch(() => {});
</script></body></html>)HTML";

// Windows asked for by script with no click behind them: on load, and after an await.
constexpr const char* kPopupPage = R"HTML(<!doctype html><html><body><script>
window.open('/first');
(async () => {
  await new Promise((resolve) => setTimeout(resolve, 50));
  window.open('/second');
})();
</script></body></html>)HTML";

// Command names and arguments far past the bridge's limits, after a call that marks the start.
constexpr const char* kLongPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const b = window.__BRIVANO__;
  await b.invoke('ready');
  const huge = 'x'.repeat(64 * 1024 * 1024);
  const out = {};
  out.names = await Promise.all([0, 1, 2, 3].map(() => b.invoke(huge).catch((e) => e)));
  out.args = await b.invoke('args', { s: huge }).catch((e) => e);
  out.wide = await b.invoke('\u00e9'.repeat(200)).catch((e) => e);
  await b.invoke('report', out);
})();
</script></body></html>)HTML";

// The page makes its own address 16 MiB long and calls the bridge eight times at once. Served
// inline to the site and as a module to the own page.
constexpr const char* kLongAddressScript = R"JS((async () => {
  const b = window.__BRIVANO__;
  history.replaceState(null, '', location.pathname + '?' + 'q'.repeat(16 * 1024 * 1024));
  const out = { long: location.href.length > 16 * 1024 * 1024 };
  out.echo = await Promise.all([1, 2, 3, 4, 5, 6, 7, 8].map((n) => b.invoke('echo', n)
      .catch((e) => e)));
  await b.invoke('report', out);
})();)JS";

// Once loaded, the page writes itself anew with document.open(), which takes every listener of
// the document with it, and calls the bridge at once and again a moment later; then once more
// over a document without children, and once with a listener of its own that stops the call on
// its way to the bridge.
constexpr const char* kReopenPage = R"HTML(<!doctype html><html><body><script>
const b = window.__BRIVANO__;
const seven = (tag) => Promise.all([1, 2, 3, 4, 5, 6, 7].map((n) => b.invoke('echo', tag + n)
    .catch((e) => 'rejected: ' + e)));
window.addEventListener('load', () => setTimeout(async () => {
  document.open();
  document.write('<!doctype html><p>written again</p>');
  document.close();
  const out = { now: await seven('now') };
  await new Promise((resolve) => setTimeout(resolve, 100));
  out.later = await seven('later');
  document.removeChild(document.documentElement);
  await new Promise((resolve) => setTimeout(resolve, 100));
  document.open();
  const bare = b.invoke('echo', 'bare').catch((e) => 'rejected: ' + e);
  document.write('<!doctype html><p>and again</p>');
  document.close();
  out.bare = await bare;
  const stop = (e) => e.stopImmediatePropagation();
  window.addEventListener('brivano-ipc', stop, true);
  out.stopped = await b.invoke('echo', 'stopped').catch((e) => 'rejected: ' + e);
  window.removeEventListener('brivano-ipc', stop, true);
  await b.invoke('report', out);
}, 0));
</script></body></html>)HTML";

// The own page polls the program, as the main window's page does, and says whether it is hidden.
constexpr const char* kPollScript = R"JS(
const b = window.__BRIVANO__;
setInterval(() => b.invoke('tick', { hidden: document.hidden }).catch(() => {}), 50);
)JS";

// The largest resident size the process has had, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Site {
  GObjectPtr<SoupServer> server;
  int port = 0;
  std::vector<std::string> seen;  // request paths, in order (the server runs on the main thread)

  Site() : server(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(server.get(), nullptr, &Site::handle, this, nullptr);
    GErrorPtr err;
    EXPECT_TRUE(soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, out(err)))
        << (err ? err->message : "");
    GSList* uris = soup_server_get_uris(server.get());
    port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~Site() { soup_server_disconnect(server.get()); }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }

  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<Site*>(data);
    std::string p = path;
    self->seen.push_back(p);
    if (p == "/hang") {
      soup_server_message_pause(msg);  // never answered
      return;
    }
    int status = 200;
    std::string body = "<!doctype html><p>ok</p>";
    if (p == "/") {
      body = kSitePage;
      body.replace(body.find("PORT"), 4, std::to_string(self->port));
    } else if (p == "/frame") {
      body = kSiteFrame;
    } else if (p == "/popup") {
      body = kPopupPage;
    } else if (p == "/long") {
      body = kLongPage;
    } else if (p == "/long-address") {
      body = std::string("<!doctype html><script>") + kLongAddressScript + "</script>";
    } else if (p == "/reopen") {
      body = kReopenPage;
    } else if (p == "/missing") {
      status = 404;
    } else if (p == "/broken") {
      status = 503;
    }
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
  }
};

class GtkWebShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  void SetUp() override {
    if (!gdk_display_get_default()) GTEST_SKIP() << "no display";
    ShellOptions options;
    options.csp = kCsp;
    options.main_queue = &main_queue;
    options.queued_load_wait = 300ms;
    options.assets = [](std::string_view path) -> std::optional<OwnAsset> {
      if (path == "/index.html") return OwnAsset{kOwnIndex, "text/html; charset=utf-8"};
      if (path == "/t.mjs") return OwnAsset{kOwnScript, "text/javascript; charset=utf-8"};
      if (path == "/poll.html") {
        return OwnAsset{
            "<!doctype html><button>b</button><script type=module src=/poll.mjs>"
            "</script>",
            "text/html; charset=utf-8"};
      }
      if (path == "/poll.mjs") return OwnAsset{kPollScript, "text/javascript; charset=utf-8"};
      if (path == "/long-address.html") {
        return OwnAsset{"<!doctype html><script type=module src=/long-address.mjs></script>",
                        "text/html; charset=utf-8"};
      }
      if (path == "/long-address.mjs") {
        return OwnAsset{kLongAddressScript, "text/javascript; charset=utf-8"};
      }
      return std::nullopt;
    };
    shell = make_gtk_web_shell(std::move(options));
    shell->set_invoke_handler([this](Invocation call, Reply reply) {
      std::lock_guard lock(mu);
      calls.push_back(call);
      if (call.command == "echo") {
        // Answer from another thread, as tasks do.
        std::thread([reply, payload = call.payload] { reply(payload); }).detach();
      } else if (call.command == "refuse") {
        reply(fail("Command refuse not allowed by ACL", ErrorCode::other));
      } else if (call.command == "ready") {
        ready_peak_kib = peak_rss_kib();
        reply(std::string("null"));
      } else if (call.arguments_too_long) {
        reply(fail("too long", ErrorCode::other));
      } else if (call.command.ends_with("\u2026")) {
        reply(fail("Command " + call.command + " not allowed by ACL", ErrorCode::other));
      } else {
        reply(std::string("null"));
      }
    });
  }
  void TearDown() override {
    shell.reset();
    spin_until([] { return false; }, 50ms);
  }

  std::vector<Invocation> calls_named(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Invocation> out;
    for (auto& c : calls)
      if (c.command == name) out.push_back(c);
    return out;
  }

  runtime::MainQueue main_queue;  // declared first: it outlives the shell
  std::unique_ptr<WebShell> shell;
  std::mutex mu;
  std::vector<Invocation> calls;
  long ready_peak_kib = 0;
};

TEST_F(GtkWebShellTest, OwnPageCallsTheBridgeUnderItsPolicy) {
  ASSERT_TRUE(shell->create_window({.label = "main",
                                    .title = "t",
                                    .page = "/index.html",
                                    .width = 400,
                                    .height = 300,
                                    .decorated = false,
                                    .visible = true,
                                    .background = Rgba{14, 15, 15, 255}}));
  ASSERT_TRUE(spin_until([&] { return !calls_named("report").empty(); }));
  auto report = calls_named("report").front();
  EXPECT_EQ(report.label, "main");
  EXPECT_EQ(report.origin, kOwnOrigin);
  // The echo came back as the JSON value, the refusal as its exact text, the inline script was
  // blocked by the policy header and the page could not replace the bridge.
  EXPECT_NE(report.payload.find(R"("echo":{"a":1,"s":"hé"})"), std::string::npos) << report.payload;
  EXPECT_NE(report.payload.find(R"("refused":"Command refuse not allowed by ACL")"),
            std::string::npos)
      << report.payload;
  EXPECT_NE(report.payload.find(R"("inline":false)"), std::string::npos) << report.payload;
  EXPECT_NE(report.payload.find(R"("tamper":true)"), std::string::npos) << report.payload;
  EXPECT_EQ(shell->window_of("main"), "main");
  // A command name is read whole: one holding a NUL is not the name before it.
  EXPECT_EQ(calls_named(std::string("nul\0name", 8)).size(), 1u);
  EXPECT_TRUE(calls_named("nul").empty());
}

TEST_F(GtkWebShellTest, WebsiteViewReportsEachFrameByItsOwnOrigin) {
  Site site;
  ASSERT_TRUE(shell->create_window({.label = "main", .title = "t", .page = "/index.html"}));
  std::vector<NavigationOutcome> outcomes;
  std::vector<std::string> refused;
  ChildViewHandlers handlers;
  handlers.navigation = [&](const std::string& url) {
    if (url.find("/forbidden") != std::string::npos) {
      refused.push_back(url);
      return false;
    }
    return true;
  };
  handlers.navigation_completed = [&](const NavigationOutcome& o) { outcomes.push_back(o); };
  ASSERT_TRUE(shell->create_child_view({.label = "website-1"}, handlers));
  EXPECT_FALSE(shell->create_child_view({.label = "website-1"}, {}));
  ASSERT_TRUE(spin_until([&] { return outcomes.size() == 1; }));  // about:blank
  EXPECT_TRUE(outcomes[0].success);
  EXPECT_EQ(outcomes[0].http_status, 0);

  ASSERT_TRUE(shell->navigate("website-1", site.url("127.0.0.1", "/")));
  ASSERT_TRUE(spin_until([&] { return calls_named("whoami").size() == 2; }));
  std::map<std::string, std::string> origin_by_frame;
  for (auto& c : calls_named("whoami")) {
    EXPECT_EQ(c.label, "website-1");
    origin_by_frame[c.payload] = c.origin;
  }
  EXPECT_EQ(origin_by_frame[R"({"frame":"top"})"], site.url("127.0.0.1", ""));
  EXPECT_EQ(origin_by_frame[R"({"frame":"iframe"})"], site.url("localhost", ""));
  ASSERT_TRUE(spin_until([&] { return outcomes.size() == 2; }));
  EXPECT_TRUE(outcomes[1].success);
  EXPECT_EQ(outcomes[1].http_status, 200);

  ASSERT_TRUE(shell->navigate("website-1", site.url("127.0.0.1", "/missing")));
  ASSERT_TRUE(spin_until([&] { return outcomes.size() == 3; }));
  EXPECT_FALSE(outcomes[2].success);
  EXPECT_EQ(outcomes[2].http_status, 404);

  ASSERT_TRUE(shell->navigate("website-1", site.url("127.0.0.1", "/broken")));
  ASSERT_TRUE(spin_until([&] { return outcomes.size() == 4; }));
  EXPECT_EQ(outcomes[3].http_status, 503);

  ASSERT_TRUE(shell->navigate("website-1", site.url("127.0.0.1", "/forbidden")));
  ASSERT_TRUE(spin_until([&] { return !refused.empty(); }));

  ASSERT_TRUE(shell->close("website-1"));
  EXPECT_FALSE(shell->has_view("website-1"));
  EXPECT_TRUE(shell->has_view("main"));
}

// The engine's own blocker would drop them: every window that a website's script asks for reaches
// the handler, once, and says that no click was behind it.
TEST_F(GtkWebShellTest, WindowsAskedForWithoutAClickReachTheNewWindowHandler) {
  Site site;
  ASSERT_TRUE(shell->create_window({.label = "main", .title = "t", .page = "/index.html"}));
  std::vector<std::pair<std::string, std::uint64_t>> asked;
  ChildViewHandlers handlers;
  handlers.new_window = [&](const std::string& url, std::uint64_t gesture) {
    asked.emplace_back(url, gesture);
  };
  ASSERT_TRUE(shell->create_child_view({.label = "website-1"}, handlers));
  ASSERT_TRUE(shell->navigate("website-1", site.url("127.0.0.1", "/popup")));
  ASSERT_TRUE(spin_until([&] { return asked.size() >= 2; }));
  spin_until([] { return false; }, 300ms);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {site.url("127.0.0.1", "/first"), 0}, {site.url("127.0.0.1", "/second"), 0}};
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(std::count(site.seen.begin(), site.seen.end(), "/first"), 0);
}

// A page sends names and arguments of 64 MiB: they are refused by their length, cut before they
// are copied, so the window goes on and the program's memory does not grow by their size.
TEST_F(GtkWebShellTest, OverLongNamesAndArgumentsAreCutBeforeTheyAreCopied) {
  Site site;
  ASSERT_TRUE(shell->create_window({.label = "main", .title = "t", .page = "/index.html"}));
  ASSERT_TRUE(shell->create_child_view({.label = "website-1"}, {}));
  ASSERT_TRUE(shell->navigate("website-1", site.url("127.0.0.1", "/long")));
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard lock(mu);
    return std::any_of(calls.begin(), calls.end(), [](const Invocation& c) {
      return c.command == "report" && c.label == "website-1";
    });
  }));
  const std::string cut = std::string(253, 'x') + "\u2026";
  EXPECT_EQ(calls_named(cut).size(), 4u);
  auto args = calls_named("args");
  ASSERT_EQ(args.size(), 1u);
  EXPECT_TRUE(args[0].arguments_too_long);
  EXPECT_TRUE(args[0].payload.empty());
  // Cut on a character's boundary: 126 two-byte characters and the ellipsis.
  std::string wide;
  for (int i = 0; i < 126; ++i) wide += "\u00e9";
  EXPECT_EQ(calls_named(wide + "\u2026").size(), 1u);
  const std::string report = calls_named("report").back().payload;
  const std::string refused = "\"Command " + cut + " not allowed by ACL\"";
  EXPECT_EQ(report, "{\"names\":[" + refused + "," + refused + "," + refused + "," + refused +
                        "],\"args\":\"too long\",\"wide\":\"Command " + wide +
                        "\u2026 not allowed by ACL\"}");
  EXPECT_LT(peak_rss_kib() - ready_peak_kib, 64 * 1024);
}

// A page makes its own address 16 MiB long: every call still answers, and still tells an own page
// from the website's by the start of the address that crosses with it (how much crosses:
// BridgeRelay.OnlyTheStartOfThePageAddressCrosses).
TEST_F(GtkWebShellTest, AVeryLongPageAddressFailsNoCall) {
  Site site;
  auto report_of = [&](const std::string& label) -> std::optional<Invocation> {
    std::lock_guard lock(mu);
    for (auto& c : calls)
      if (c.command == "report" && c.label == label) return c;
    return std::nullopt;
  };
  const std::string answered = R"({"long":true,"echo":[1,2,3,4,5,6,7,8]})";
  // The engine copies a 16 MiB address between its processes several times over: on a busy
  // machine that alone takes far longer than the usual wait.
  constexpr auto kLongWait = std::chrono::minutes(3);
  ASSERT_TRUE(shell->create_window({.label = "main", .title = "t", .page = "/long-address.html"}));
  ASSERT_TRUE(spin_until([&] { return report_of("main").has_value(); }, kLongWait));
  EXPECT_EQ(report_of("main")->origin, kOwnOrigin);
  EXPECT_EQ(report_of("main")->payload, answered);

  ASSERT_TRUE(shell->create_child_view({.label = "website-1"}, {}));
  ASSERT_TRUE(shell->navigate("website-1", site.url("127.0.0.1", "/long-address")));
  ASSERT_TRUE(spin_until([&] { return report_of("website-1").has_value(); }, kLongWait));
  EXPECT_EQ(report_of("website-1")->origin, site.url("127.0.0.1", ""));
  EXPECT_EQ(report_of("website-1")->payload, answered);
}

// document.open() drops every listener of the document, the bridge's among them. Calls made after
// it still reach the program, once each, and settle, whether made at once or later; one that the
// page itself stops on its way is refused at once, not left open.
TEST_F(GtkWebShellTest, CallsAfterDocumentOpenSettle) {
  Site site;
  ASSERT_TRUE(shell->create_window({.label = "main", .title = "t", .page = "/index.html"}));
  ASSERT_TRUE(shell->create_child_view({.label = "website-1"}, {}));
  ASSERT_TRUE(shell->navigate("website-1", site.url("127.0.0.1", "/reopen")));
  auto report = [&]() -> std::optional<Invocation> {
    std::lock_guard lock(mu);
    for (auto& c : calls)
      if (c.command == "report" && c.label == "website-1") return c;
    return std::nullopt;
  };
  ASSERT_TRUE(spin_until([&] { return report().has_value(); }))
      << calls_named("echo").size() << " echo calls arrived";
  EXPECT_EQ(report()->payload,
            R"({"now":["now1","now2","now3","now4","now5","now6","now7"],)"
            R"("later":["later1","later2","later3","later4","later5","later6","later7"],)"
            R"("bare":"bare",)"
            R"("stopped":"rejected: The call did not reach the desktop bridge."})");
  // Each call reached the program once.
  std::vector<std::string> echoed;
  for (auto& c : calls_named("echo"))
    if (c.label == "website-1") echoed.push_back(c.payload);
  EXPECT_EQ(echoed.size(), 15u) << testing::PrintToString(echoed);
}

// What the relay hands the program with each call: the page's address up to kMaxBridgeAddress
// UTF-16 code units, never more, however long the page made it. The relay script itself runs over
// a stand-in of its world (the engine would give the program the whole message either way).
TEST(BridgeRelay, OnlyTheStartOfThePageAddressCrosses) {
  const std::string start = "https://site.example/?";
  for (std::size_t length : {kMaxBridgeAddress - 1, kMaxBridgeAddress, kMaxBridgeAddress + 1,
                             std::size_t{16} * 1024 * 1024}) {
    GObjectPtr<JSCContext> context(jsc_context_new());
    const std::string world =
        "var sent = [], listeners = {};"
        "globalThis.window = globalThis;"
        "globalThis.webkit = { messageHandlers: { brivanoIpc: { postMessage(m) {"
        "  sent.push(m); return new Promise(() => {}); } } } };"
        "globalThis.document = { addEventListener(type, f) { listeners[type] = f; },"
        "                        dispatchEvent() { return true; } };"
        "globalThis.MutationObserver = class { observe() {} };"
        "globalThis.self = { origin: 'https://site.example' };"
        "globalThis.location = { href: '" +
        start + "' + 'q'.repeat(" + std::to_string(length - start.size()) + ") };";
    GObjectPtr<JSCValue> ignored(jsc_context_evaluate(context.get(), world.c_str(), -1));
    ignored.reset(jsc_context_evaluate(context.get(), kRelayWorldScript, -1));
    ignored.reset(jsc_context_evaluate(
        context.get(),
        "listeners['brivano-ipc']({ detail: JSON.stringify({ id: 1, cmd: 'c', payload: '{}' }),"
        "                           preventDefault() {} });",
        -1));
    GObjectPtr<JSCValue> href(jsc_context_evaluate(
        context.get(), "sent.length === 1 ? sent[0].href : 'sent ' + sent.length", -1));
    ASSERT_TRUE(href && jsc_value_is_string(href.get())) << length;
    GCharPtr text(jsc_value_to_string(href.get()));
    const std::string crossed = text.get();
    EXPECT_EQ(crossed.size(), std::min(length, kMaxBridgeAddress)) << length;
    EXPECT_EQ(crossed.substr(0, start.size()), start) << length;
    EXPECT_EQ(crossed.find_first_not_of('q', start.size()), std::string::npos) << length;
  }
}

// A new view asked for the site and then for another page of it before its web process has even
// started, as a link handed over from a second start does while the site opens: every view ends
// on the newest page. Loads that crossed this way sometimes never sent a request at all.
TEST_F(GtkWebShellTest, LoadsAskedForInABurstEndOnTheNewest) {
  Site site;
  ASSERT_TRUE(shell->create_window({.label = "main", .title = "t", .page = "/index.html"}));
  constexpr int kViews = 6;
  std::vector<std::vector<NavigationOutcome>> outcomes(kViews);
  for (int i = 0; i < kViews; ++i) {
    const std::string label = "website-" + std::to_string(i);
    ChildViewHandlers handlers;
    handlers.navigation_completed = [&outcomes, i](const NavigationOutcome& o) {
      outcomes[i].push_back(o);
    };
    ASSERT_TRUE(shell->create_child_view({.label = label}, handlers));
    ASSERT_TRUE(shell->navigate(label, site.url("127.0.0.1", "/start")));
    ASSERT_TRUE(shell->navigate(label, site.url("127.0.0.1", "/page/" + std::to_string(i))));
  }
  auto requested = [&](const std::string& path) {
    return std::find(site.seen.begin(), site.seen.end(), path) != site.seen.end();
  };
  EXPECT_TRUE(spin_until([&] {
    for (int i = 0; i < kViews; ++i) {
      if (!requested("/page/" + std::to_string(i))) return false;
      if (outcomes[i].empty() || outcomes[i].back().http_status != 200) return false;
    }
    return true;
  })) << testing::PrintToString(site.seen);
}

// A load that is never answered holds a newer one back for a while only.
TEST_F(GtkWebShellTest, AnUnansweredLoadDoesNotHoldTheNextBackForever) {
  Site site;
  ASSERT_TRUE(shell->create_window({.label = "main", .title = "t", .page = "/index.html"}));
  std::vector<NavigationOutcome> outcomes;
  ChildViewHandlers handlers;
  handlers.navigation_completed = [&](const NavigationOutcome& o) { outcomes.push_back(o); };
  ASSERT_TRUE(shell->create_child_view({.label = "website-1"}, handlers));
  ASSERT_TRUE(shell->navigate("website-1", site.url("127.0.0.1", "/hang")));
  ASSERT_TRUE(spin_until([&] { return !site.seen.empty(); }));
  ASSERT_TRUE(shell->navigate("website-1", site.url("127.0.0.1", "/after")));
  ASSERT_TRUE(spin_until([&] { return !outcomes.empty() && outcomes.back().http_status == 200; }))
      << testing::PrintToString(site.seen);
  EXPECT_EQ(site.seen, (std::vector<std::string>{"/hang", "/after"}));
}

TEST_F(GtkWebShellTest, F10TogglesOncePerPressAndClosingReportsTheWindow) {
  ASSERT_TRUE(shell->create_window(
      {.label = "main", .title = "t", .page = "/index.html", .visible = true}));
  std::vector<std::string> presses, destroyed;
  shell->set_f10_handler([&](const std::string& label) { presses.push_back(label); });
  shell->set_window_destroyed_handler([&](const std::string& l) { destroyed.push_back(l); });
  ASSERT_TRUE(spin_until([&] { return !calls_named("report").empty(); }));

  GtkWidget* toplevel = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) toplevel = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  ASSERT_NE(toplevel, nullptr);
  auto send = [&](GdkEventType type) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
    ev->key.keyval = GDK_KEY_F10;
    ev->key.send_event = TRUE;
    gdk_event_set_device(
        ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  };
  send(GDK_KEY_PRESS);
  send(GDK_KEY_PRESS);  // held down: auto-repeat
  send(GDK_KEY_RELEASE);
  send(GDK_KEY_PRESS);
  send(GDK_KEY_RELEASE);
  EXPECT_EQ(presses.size(), 2u);

  ASSERT_TRUE(shell->close("main"));
  EXPECT_EQ(destroyed, std::vector<std::string>{"main"});
  EXPECT_FALSE(shell->has_view("main"));
  EXPECT_FALSE(shell->close("main"));
}

// The shown page has the keyboard focus and the covered own page is hidden (out of the focus
// chain); its poll, which decides what the window shows, goes on while it is hidden.
TEST_F(GtkWebShellTest, TheCoveredOwnPageIsHiddenAndThePageOnTopHasTheFocus) {
  Site site;
  ASSERT_TRUE(shell->create_window(
      {.label = "main", .title = "covered", .page = "/poll.html", .visible = true}));
  ASSERT_TRUE(shell->create_child_view({.label = "site", .url = site.url("localhost", "/ok")}, {}));
  GtkWidget* win = testutil::find_window(GTK_TYPE_WINDOW, "covered");
  ASSERT_NE(win, nullptr);
  auto focused_uri = [&]() -> std::string {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(win));
    const char* uri =
        WEBKIT_IS_WEB_VIEW(focus) ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(focus)) : nullptr;
    return uri ? uri : "";
  };
  // Waits for `n` more polls that all saw the own page `hidden` (or shown).
  auto polls_while = [&](bool hidden, std::size_t n) {
    std::size_t from = calls_named("tick").size();
    return spin_until([&] {
      auto ticks = calls_named("tick");
      std::size_t seen = 0;
      for (std::size_t i = from; i < ticks.size(); ++i) {
        const bool was_hidden = ticks[i].payload.find("true") != std::string::npos;
        seen = was_hidden == hidden ? seen + 1 : 0;
      }
      return seen >= n;
    });
  };
  const std::string own = "brivano-app://localhost/poll.html";
  ASSERT_TRUE(polls_while(false, 2));
  ASSERT_TRUE(spin_until([&] { return site.seen.size() == 1; }));

  ASSERT_TRUE(shell->set_view_visible("site", true));
  EXPECT_EQ(focused_uri(), site.url("localhost", "/ok"));
  EXPECT_TRUE(polls_while(true, 3));

  ASSERT_TRUE(shell->set_view_visible("site", false));
  EXPECT_EQ(focused_uri(), own);
  EXPECT_TRUE(polls_while(false, 2));

  // A website view that goes uncovers the own page as hiding it does.
  ASSERT_TRUE(shell->set_view_visible("site", true));
  EXPECT_TRUE(polls_while(true, 1));
  ASSERT_TRUE(shell->close("site"));
  EXPECT_EQ(focused_uri(), own);
  EXPECT_TRUE(polls_while(false, 2));
}

}  // namespace
}  // namespace bv::platform::gtk
