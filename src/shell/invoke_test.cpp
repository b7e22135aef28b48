/*
 * Tests the command handler end to end through a Router that wires it as the program does: one
 * executor for tasks, a second executor as the blocking pool, and an atomic connection
 * environment. Every call goes through Router::call, which hands the request and a reply callback
 * to InvokeHandler::invoke and then waits on a promise that only the first reply fills. The tests
 * cover the gate texts and their codes, unbound commands, how arguments are read and how reading
 * fails, body failures, the binding rules, the thread each body runs on, the connection-site gate
 * and the shell's own commands.
 */
#include "shell/invoke.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/poll_testutil.h"
#include "config/build_config.h"
#include "runtime/executor.h"
#include "shell/permissions.h"
#include "shell/shell.h"
#include "shell/shell_testutil.h"

namespace bv::shell {
namespace {

using namespace std::chrono_literals;

// The program's own page origin, used for calls labelled "main" or "dev"; the gates answer it
// differently from the production website origin.
const std::string kOwn(kOwnPagesOrigin);
const std::string kProd = build::kProductionOrigin;

// Set on each blocking-pool thread before its work runs and never cleared, so a body can tell the
// blocking pool apart from the task executor's threads.
thread_local bool t_on_blocking_pool = false;

// The handler as the program builds it: tasks and the blocking pool on executors of their own,
// the connection's environment as `connection` says.
struct Router {
  // The three callables give the handler a way to post a task, to run work on the blocking pool
  // and wait for it, and to read the current connection environment. All three capture this. The
  // executors and connection are members declared before handler, so they are built before it and
  // destroyed after it.
  Router()
      : handler([this](std::function<void()> f) { return tasks.post(std::move(f)); },
                [this](std::function<Result<std::string>()> work) {
                  // Blocks the caller until the blocking work finishes and returns its result. A
                  // throw inside the work comes back as the runtime's own failure text, as the
                  // test on bodies checks.
                  return blocking
                      .spawn([work = std::move(work)] {
                        // Marks the pool thread before running the body, so the body sees the flag
                        // already set.
                        t_on_blocking_pool = true;
                        return work();
                      })
                      .wait();
                },
                [this] { return connection.load(); }) {}

  // One call as the bridge makes it; waits for the reply (bounded).
  Result<std::string> call(const std::string& command, const std::string& payload,
                           const std::string& label, const std::string& origin, bool bytes = false,
                           bool too_long = false) {
    // The promise and counter are shared with the reply callback, so they stay alive if a reply
    // arrives after this call has timed out and returned.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    auto replies = std::make_shared<std::atomic<int>>(0);
    handler.invoke({command, payload, bytes, label, origin, too_long},
                   [promise, replies](Result<std::string> r) {
                     // Only the first reply fills the promise, since a second set_value would
                     // throw; every reply still bumps the counter for the check below.
                     if (replies->fetch_add(1) == 0) promise->set_value(std::move(r));
                   });
    // A handler that never replies yields a failure after a scaled sixty seconds instead of
    // hanging the test.
    if (future.wait_for(bv::testutil::scaled(60s)) != std::future_status::ready)
      return fail("no reply", ErrorCode::other);
    auto r = future.get();
    // The short pause gives a duplicate reply time to arrive before the count is checked.
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(replies->load(), 1) << command;
    return r;
  }
  // A call from the production website frame labelled website-3.
  Result<std::string> website(const std::string& command, const std::string& payload = "{}") {
    return call(command, payload, "website-3", kProd);
  }
  // A call from the program's own page, labelled main.
  Result<std::string> local(const std::string& command, const std::string& payload = "{}") {
    return call(command, payload, "main", kOwn);
  }
  // Binds a body as the row's owner does.
  void bind(Command key, CommandBody body) {
    // Passing the row's own owner to binder keeps these binds clear of the owner check, which is
    // tested further down.
    handler.binder(command_row(key).owner)(key, std::move(body));
  }

  runtime::Executor tasks;
  runtime::Executor blocking;
  std::atomic<Environment> connection{Environment::production};
  InvokeHandler handler;
};

// Successes are prefixed with "resolved " so that an unexpected success can never equal an
// expected error text.
std::string error_of(const Result<std::string>& r) { return r ? "resolved " + *r : r.error().text; }

TEST(Invoke, GateTexts) {
  Router r;
  // connect is refused from the website, updater_status is refused from the own page, an unknown
  // name gets the same ACL text as a refused one, and a localhost origin is refused for
  // sync_library.
  EXPECT_EQ(error_of(r.website("connect", R"({"environment":"production","localUrl":""})")),
            "Command connect not allowed by ACL");
  EXPECT_EQ(error_of(r.local("updater_status")), "Command updater_status not allowed by ACL");
  EXPECT_EQ(error_of(r.local("nope")), "Command nope not allowed by ACL");
  EXPECT_EQ(error_of(r.call("sync_library", "{}", "website-2", "http://localhost:3000")),
            "Command sync_library not allowed by ACL");
  // Permitted, but nothing serves it yet: the platform plugs the window commands in.
  EXPECT_EQ(error_of(r.local("window:close")), "Command window:close not found");
  // Callers act on the kind of failure, never on its text.
  EXPECT_EQ(r.local("nope").error().code, ErrorCode::refused);
  EXPECT_EQ(r.local("window:close").error().code, ErrorCode::not_found);
  EXPECT_EQ(r.local("connect", R"({"environment":"Local","localUrl":"x"})").error().code,
            ErrorCode::invalid_input);
  // Once a body is bound, the same permitted command resolves with that body's result.
  r.bind(Command::window_close, [](const Args&) -> Result<std::string> { return "null"; });
  EXPECT_EQ(r.local("window:close").value_or("?"), "null");
}

TEST(Invoke, SubsystemCommandsAreRoutedButNotAvailableYet) {
  Router r;
  const std::pair<std::string, std::string> calls[] = {
      {"desktop_sign_in", "{}"},
      {"desktop_sign_out", "{}"},
      {"desktop_account", "{}"},
      {"sync_library", "{}"},
      {"sync_select_root", R"({"simulator":"BV"})"},
      {"sync_install",
       R"({"simulator":"BV_EVO","modId":"m","releaseId":"r","fileId":null,"resume":false})"},
      {"sync_uninstall", R"({"simulator":"BV","modId":"m"})"},
      {"sync_cancel", R"({"simulator":"BV","modId":"m","discard":true})"},
      {"updater_status", "{}"},
      {"updater_run_now", "{}"},
      {"updater_set_enabled", R"({"enabled":true})"},
      {"app_update_status", "{}"},
      {"app_update_install", "{}"},
  };
  // Each subsystem command, given valid arguments, passes the gates and the argument checks from
  // the website and then answers kNotAvailableYet because no body is bound.
  for (const auto& [command, payload] : calls) {
    EXPECT_EQ(error_of(r.website(command, payload)), kNotAvailableYet) << command;
  }
}

TEST(Invoke, ArgumentExtractionTexts) {
  Router r;
  std::vector<std::string> seen;
  // The bodies may run off the test thread, so seen is only touched under this mutex.
  std::mutex mutex;
  r.bind(Command::sync_install, [&](const Args& a) -> Result<std::string> {
    std::lock_guard lock(mutex);
    seen.push_back(std::string(library::wire_value(a.simulator("simulator"))) + "|" +
                   a.string("modId") + "|" + a.string("releaseId") + "|" +
                   a.optional_string("fileId").value_or("<none>") + "|" +
                   (a.boolean("resume") ? "resume" : "fresh"));
    return std::string("null");
  });
  r.bind(Command::updater_set_enabled, [](const Args& a) -> Result<std::string> {
    return std::string(a.boolean("enabled") ? "true" : "false");
  });

  // Accepted: fileId absent, null or a string; extra keys ignored.
  EXPECT_TRUE(r.website("sync_install",
                        R"({"simulator":"BV","modId":"m","releaseId":"r","resume":true,"x":1})"));
  // A null fileId reads as absent, just like the call above that leaves the key out.
  EXPECT_TRUE(
      r.website("sync_install",
                R"({"simulator":"BV","modId":"m","releaseId":"r","fileId":null,"resume":false})"));
  EXPECT_TRUE(r.website(
      "sync_install",
      R"({"simulator":"BV_EVO","modId":"m","releaseId":"r","fileId":"f","resume":true})"));
  EXPECT_EQ(seen, (std::vector<std::string>{"BV|m|r|<none>|resume", "BV|m|r|<none>|fresh",
                                            "BV_EVO|m|r|f|resume"}));
  EXPECT_EQ(r.website("updater_set_enabled", R"({"enabled":false})").value_or("?"), "false");

  // Each refusal names the argument that failed and quotes the reader's reason after the colon.
  const std::tuple<std::string, std::string, std::string> refused[] = {
      {"sync_install", R"({"simulator":"BV","modId":"m","releaseId":"r"})",
       "invalid args `resume` for command `sync_install`: command sync_install missing required "
       "key resume"},
      {"sync_install", R"({"simulator":"BV","modId":null,"releaseId":"r","resume":true})",
       "invalid args `modId` for command `sync_install`: invalid type: null, expected a string"},
      {"sync_install", R"({"simulator":"BV","modId":"m","releaseId":"r","fileId":7,"resume":true})",
       "invalid args `fileId` for command `sync_install`: invalid type: integer `7`, expected a "
       "string"},
      // The first failing argument in table order is the one reported.
      {"sync_install", R"({"simulator":"bv","resume":"yes"})",
       "invalid args `simulator` for command `sync_install`: unknown variant `bv`, expected `BV` "
       "or `BV_EVO`"},
      {"sync_select_root", "{}",
       "invalid args `simulator` for command `sync_select_root`: command sync_select_root missing "
       "required key simulator"},
      {"sync_select_root", R"({"simulator":null})",
       "invalid args `simulator` for command `sync_select_root`: invalid type: null, expected "
       "string or map"},
      {"updater_set_enabled", R"({"enabled":"true"})",
       "invalid args `enabled` for command `updater_set_enabled`: invalid type: string \"true\", "
       "expected a boolean"},
      {"sync_cancel", R"({"simulator":"BV","modId":"m","discard":1})",
       "invalid args `discard` for command `sync_cancel`: invalid type: integer `1`, expected a "
       "boolean"},
  };
  for (const auto& [command, payload, text] : refused) {
    EXPECT_EQ(error_of(r.website(command, payload)), text) << payload;
  }
  EXPECT_EQ(seen.size(), 3u);  // no refused call reached the body

  // With a bytes payload, a command that takes arguments is refused at its first key.
  EXPECT_EQ(error_of(r.call("sync_uninstall", "\x01\x02", "website-3", kProd, true)),
            "invalid args `simulator` for command `sync_uninstall`: command sync_uninstall "
            "expected a value for key simulator but the IPC call used a bytes payload");
  // Commands without arguments do not look at the payload at all.
  EXPECT_EQ(error_of(r.call("sync_library", "\x01", "website-3", kProd, true)), kNotAvailableYet);
}

// Arguments that cannot be read name the member where reading failed, not the first key; a key of
// the page's own is quoted cut short. Arguments past the bridge's limit arrive unread.
TEST(Invoke, UnreadableAndOverLongArgumentsNameTheirKeyInShortTexts) {
  Router r;
  const std::string own_key(300, 'k');
  // The 300-character key is reported as its first 253 characters plus an ellipsis, which takes
  // three bytes in UTF-8, so the quoted key is 256 bytes.
  const std::string cut_key = std::string(253, 'k') + "\u2026";
  const std::pair<std::string, std::string> refused[] = {
      {R"({"simulator":"BV","modId":"a\ud800b"})",
       "invalid args `modId` for command `sync_uninstall`: unexpected end of hex escape at line 1 "
       "column 35"},
      {R"({"simulator":"BV","modId":"m","x":[1,{"y":tru}]})",
       "invalid args `x` for command `sync_uninstall`: expected ident at line 1 column 46"},
      {R"({"simulator":"BV","modId":"m",)",
       "invalid args `simulator` for command `sync_uninstall`: EOF while parsing a value at line 1 "
       "column 30"},
      {"{\"simulator\":\"BV\",\"" + own_key + "\":nul}",
       "invalid args `" + cut_key +
           "` for command `sync_uninstall`: expected ident at line 1 column 325"},
  };
  for (const auto& [payload, text] : refused) {
    EXPECT_EQ(error_of(r.website("sync_uninstall", payload)), text) << payload;
  }
  const std::string too_long =
      "invalid args `simulator` for command `sync_uninstall`: the arguments are longer than the "
      "limit of 65536 bytes";
  // When too_long is set, the payload is empty and the limit is reported against the command's
  // first key.
  EXPECT_EQ(error_of(r.call("sync_uninstall", "", "website-3", kProd, false, true)), too_long);
  // The gates come first; a command that takes no arguments never reads them.
  EXPECT_EQ(error_of(r.call("connect", "", "website-3", kProd, false, true)),
            "Command connect not allowed by ACL");
  EXPECT_EQ(error_of(r.call("sync_library", "", "website-3", kProd, false, true)),
            kNotAvailableYet);
}

TEST(Invoke, BodiesAnswerWithTheirOwnTextsAndNeverCrashTheProgram) {
  Router r;
  // A body's own failure text goes back unchanged. A throw becomes a failure carrying the
  // exception's message, prefixed by the handler off the blocking pool and by the runtime on it.
  r.bind(Command::updater_run_now, [](const Args&) -> Result<std::string> {
    return fail("Background updates are suspended.", ErrorCode::other);
  });
  r.bind(Command::desktop_account,
         [](const Args&) -> Result<std::string> { throw std::runtime_error("boom"); });
  r.bind(Command::sync_library,
         [](const Args&) -> Result<std::string> { throw std::runtime_error("bang"); });
  EXPECT_EQ(error_of(r.website("updater_run_now")), "Background updates are suspended.");
  EXPECT_EQ(error_of(r.website("desktop_account")), "the command failed: boom");
  // On the blocking pool, the runtime describes the failed work.
  EXPECT_EQ(error_of(r.website("sync_library")), "task failed: bang");
}

// A body is bound to its row by the row's owner, once; the rows sit at their keys, so a key
// always names the row it was written for.
TEST(Invoke, BodiesAreBoundToTheirRowsByTheirOwners) {
  // Lookup by key and lookup by name must both return this very row.
  for (const CommandSpec& row : command_table()) {
    EXPECT_EQ(&command_row(row.key), &row) << row.name;
    EXPECT_EQ(find_command(row.name), &row) << row.name;
  }
  Router r;
  auto null_body = [](const Args&) -> Result<std::string> { return std::string("null"); };
  // binder throws std::logic_error for a row owned by someone else, for a null body and for a
  // second bind of the same row; only the library's first bind of sync_cancel succeeds.
  EXPECT_THROW(r.handler.binder(Owner::shell)(Command::sync_cancel, null_body), std::logic_error);
  EXPECT_THROW(r.handler.binder(Owner::platform)(Command::settings, null_body), std::logic_error);
  EXPECT_THROW(r.handler.binder(Owner::library)(Command::sync_cancel, nullptr), std::logic_error);
  r.handler.binder(Owner::library)(Command::sync_cancel, null_body);
  EXPECT_THROW(r.handler.binder(Owner::library)(Command::sync_cancel, null_body), std::logic_error);
  // After that one bind, unbound() names every other row but not sync_cancel.
  const auto unbound = r.handler.unbound();
  EXPECT_EQ(unbound.size() + 1, command_table().size());
  EXPECT_EQ(std::find(unbound.begin(), unbound.end(), "sync_cancel"), unbound.end());

  // A body that asks for an argument its row does not have is refused, wherever it runs.
  r.bind(Command::updater_status, [](const Args& a) -> Result<std::string> {
    return std::string(a.boolean("enabled") ? "true" : "false");
  });
  r.bind(Command::sync_uninstall, [](const Args& a) -> Result<std::string> {
    return std::string(library::wire_value(a.simulator("target")));
  });
  EXPECT_EQ(error_of(r.website("updater_status")),
            "the command failed: command `updater_status` has no argument `enabled`");
  EXPECT_EQ(error_of(r.website("sync_uninstall", R"({"simulator":"BV","modId":"m"})")),
            "task failed: command `sync_uninstall` has no argument `target`");
}

TEST(Invoke, EachBodyRunsWhereItsRowSaysAndKnowsItsCaller) {
  Router r;
  const auto main_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::map<std::string, std::string> seen;  // command -> where it ran, the caller's label
  // Each call to record yields a fresh body, and all of them write into the same guarded map.
  auto record = [&]() {
    return [&](const Args& a) -> Result<std::string> {
      // An equal thread id means the body ran inline on the test thread; otherwise the
      // thread-local flag tells the blocking pool from the task executor.
      const std::string where = std::this_thread::get_id() == main_thread ? "main"
                                : t_on_blocking_pool                      ? "blocking"
                                                                          : "task";
      std::lock_guard lock(mutex);
      seen[std::string(a.command())] = where + " " + a.caller().label;
      return std::string("null");
    };
  };
  for (Command key : {Command::updater_status, Command::desktop_account, Command::sync_library,
                      Command::window_hide, Command::autostart_is_enabled, Command::settings}) {
    r.bind(key, record());
  }
  ASSERT_TRUE(r.website("updater_status"));
  ASSERT_TRUE(r.website("desktop_account"));
  ASSERT_TRUE(r.website("sync_library"));
  // window:hide is accepted from a loopback origin labelled website-7, and the map records that
  // caller's label.
  ASSERT_TRUE(r.call("window:hide", "{}", "website-7", "http://127.0.0.1:5173"));
  ASSERT_TRUE(r.website("autostart:is_enabled"));
  ASSERT_TRUE(r.call("settings", "{}", "dev", kOwn));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"updater_status", "main website-3"},
                                                      {"desktop_account", "task website-3"},
                                                      {"sync_library", "blocking website-3"},
                                                      {"window:hide", "main website-7"},
                                                      {"autostart:is_enabled", "task website-3"},
                                                      {"settings", "main dev"}}));
}

// A page of one environment never acts for another: the account, library and update commands
// are refused unless the calling frame is the connection environment's own site; the body acts
// for the environment checked.
TEST(Invoke, ConnectionCommandsOnlyFromTheConnectionsOwnSite) {
  Router r;
  // Binds every row whose callers include the connection site, which covers the five connection
  // commands called below.
  std::atomic<int> calls = 0;
  for (const CommandSpec& row : command_table()) {
    if (!row.callers.connection_site) continue;
    r.bind(row.key, [&](const Args& a) -> Result<std::string> {
      ++calls;
      return std::string(environment_word(a.caller().environment));
    });
  }
  r.bind(Command::window_minimize, [](const Args&) -> Result<std::string> { return "null"; });
  const std::string kStaging = build::kStagingOrigin;
  struct Case {
    Environment connection;
    std::string origin;
    std::string answer;  // the environment the body acted for, or "refused"
  } cases[] = {
      {Environment::production, kProd + "/mods/1", "production"},
      {Environment::production, kStaging, "refused"},
      {Environment::staging, kStaging + "/x", "staging"},
      {Environment::staging, kProd, "refused"},
      {Environment::local, kProd, "refused"},
      {Environment::local, kStaging, "refused"},
      {Environment::production, kOwn, "refused"},
  };
  // Seven cases times five commands, and only the two cases whose origin is the connection
  // environment's own site pass, so ten calls reach a body. A path after the origin still matches,
  // the own page is refused even in production, and a local connection accepts neither website.
  for (const Case& c : cases) {
    // The handler reads connection at each call, so this assignment changes the gate for the calls
    // that follow.
    r.connection = c.connection;
    for (const char* command : {"desktop_account", "desktop_sign_out", "sync_library",
                                "updater_status", "app_update_status"}) {
      auto answer = r.call(command, "{}", "website-3", c.origin);
      if (c.answer == "refused") {
        ASSERT_FALSE(answer) << command << " " << c.origin;
        EXPECT_EQ(answer.error().text, "Command " + std::string(command) + " not allowed by ACL");
        EXPECT_EQ(answer.error().code, ErrorCode::refused);
      } else {
        EXPECT_EQ(answer.value_or("?"), c.answer) << command << " " << c.origin;
      }
    }
    // The window commands act on the window, not on an environment.
    EXPECT_TRUE(r.call("window:minimize", "{}", "website-3", c.origin)) << c.origin;
  }
  EXPECT_EQ(calls.load(), 10);  // no refused call reached a body
}

TEST(Invoke, ShellCommandsThroughTheHandler) {
  WebsitePeer& peer = shared_peer();
  FakeWebViews views;
  // The shell starts on production with localhost:3000 as its local URL, and the settings answer
  // echoes these back.
  Shell shell({"http://localhost:3000", false, Environment::production},
              ConnectionChecker{std::make_shared<const net::HttpClient>(), 2000ms, 10},
              std::make_shared<runtime::ManualClock>(), views);
  Router r;
  int toggles = 0;
  // The toggle callback counts and then throws, yet toggle_dev still resolves null with one toggle
  // counted.
  install_shell_commands(r.handler, shell, [&] {
    ++toggles;
    throw std::runtime_error("could not toggle");
  });

  EXPECT_EQ(
      r.local("settings").value_or("?"),
      R"({"environment":"production","localUrl":"http://localhost:3000","overridden":false})");
  EXPECT_EQ(
      r.call("settings", "{}", "dev", kOwn).value_or("?"),
      R"({"environment":"production","localUrl":"http://localhost:3000","overridden":false})");
  EXPECT_EQ(r.local("connection_status").value_or("?"), "null");
  EXPECT_EQ(r.local("toggle_dev").value_or("?"), "null");
  EXPECT_EQ(toggles, 1);

  // A bad environment word never reaches the body: still no connection.
  EXPECT_EQ(error_of(r.local("connect", R"({"environment":"Local","localUrl":"x"})")),
            "invalid args `environment` for command `connect`: unknown variant `Local`, expected "
            "one of `production`, `staging`, `local`");
  EXPECT_EQ(error_of(r.local("connect", R"({"environment":"local"})")),
            "invalid args `localUrl` for command `connect`: command connect missing required key "
            "localUrl");
  EXPECT_EQ(
      error_of(r.local("connect", R"({"environment":"local","localUrl":"http://x.example"})")),
      kNotLoopbackOriginText);
  EXPECT_EQ(r.local("connection_status").value_or("?"), "null");

  // Connecting to a local peer that answers 404 resolves null. The status then reports the
  // environment as unavailable, with a trailing slash added to the URL.
  const std::string payload =
      R"({"environment":"local","localUrl":")" + peer.origin("notfound") + R"("})";
  EXPECT_EQ(r.local("connect", payload).value_or("?"), "null");
  EXPECT_EQ(r.local("connection_status").value_or("?"),
            R"({"phase":"unavailable","environment":"local","url":")" + peer.origin("notfound") +
                R"(/","message":"The website returned HTTP 404."})");
}

}  // namespace
}  // namespace bv::shell
