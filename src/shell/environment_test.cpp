/*
 * Checks how the launch configuration is read, validated and reported. Most tests hand
 * desktop_config_from_env an in-memory reader built by env_of, so the real process environment
 * never leaks in. Tables of cases pair input variables or local URL texts with the expected
 * configuration, canonical href or exact error text. The start-up tests instead set real variables
 * in a forked child and compare its exit status and standard error byte for byte. The last test
 * runs the built program itself when it exists.
 */
#include "shell/environment.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/unique_fd.h"
#include "config/build_config.h"
#include "shell/shell_testutil.h"

namespace bv::shell {
namespace {

// Takes the map by value and moves it into the lambda, so the reader owns its variables and stays
// valid after the caller's map is gone; a name missing from the map reads as unset, the same as an
// absent variable.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    // The map has no transparent comparator, so each lookup builds a std::string from the name.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// std::string copies of the header's string_view texts, so cases can store them in std::string
// fields and join them to the fatal prefix with +.
const std::string kLoopbackText(kNotLoopbackOriginText);
const std::string kUnparsableText(kUnparsableLocalUrlText);
const std::string kBadEnvText(kBadEnvironmentText);

// The table expects overridden to be true whenever BRIVANO_ENV is set, even to production, or when
// BRIVANO_LOCAL_URL differs from kDefaultLocalUrl as raw text: the exact default gives false,
// while the default plus only a trailing slash gives true.
TEST(DesktopConfig, ReadsTheTwoVariables) {
  struct Case {
    std::map<std::string, std::string> vars;
    Environment environment;
    std::string local_url;
    bool overridden;
  };
  const Case cases[] = {
      {{}, Environment::production, "http://localhost:3000", false},
      {{{"BRIVANO_ENV", "staging"}}, Environment::staging, "http://localhost:3000", true},
      {{{"BRIVANO_ENV", "production"}}, Environment::production, "http://localhost:3000", true},
      {{{"BRIVANO_ENV", "local"}}, Environment::local, "http://localhost:3000", true},
      {{{"BRIVANO_LOCAL_URL", "http://localhost:3000"}},
       Environment::production,
       "http://localhost:3000",
       false},
      {{{"BRIVANO_LOCAL_URL", "http://localhost:3000/"}},
       Environment::production,
       "http://localhost:3000/",
       true},
      {{{"BRIVANO_LOCAL_URL", "http://127.0.0.1:3000"}},
       Environment::production,
       "http://127.0.0.1:3000",
       true},
      // Kept as read, blanks and all; only the check trims.
      {{{"BRIVANO_LOCAL_URL", "  http://localhost:5173\t"}},
       Environment::production,
       "  http://localhost:5173\t",
       true},
      // A value that is not UTF-8 counts as unset.
      {{{"BRIVANO_ENV", "st\xff"}}, Environment::production, "http://localhost:3000", false},
      {{{"BRIVANO_LOCAL_URL", "http://\xc0\xaf"}},
       Environment::production,
       "http://localhost:3000",
       false},
  };
  // ASSERT stops at the first refused case and prints its error text; the overridden message
  // carries local_url because that field is what tells most cases apart.
  for (const auto& c : cases) {
    auto config = desktop_config_from_env(env_of(c.vars));
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->environment, c.environment);
    EXPECT_EQ(config->local_url, c.local_url);
    EXPECT_EQ(config->overridden, c.overridden) << c.local_url;
  }
}

TEST(DesktopConfig, RefusesBadValues) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"BRIVANO_ENV", "Production"}}, kBadEnvText},
      {{{"BRIVANO_ENV", " local"}}, kBadEnvText},
      {{{"BRIVANO_ENV", ""}}, kBadEnvText},
      // The environment is refused first: the local URL is not examined.
      {{{"BRIVANO_ENV", "dev"}, {"BRIVANO_LOCAL_URL", "nonsense"}}, kBadEnvText},
      // The local URL is checked whatever the environment.
      {{{"BRIVANO_ENV", "production"}, {"BRIVANO_LOCAL_URL", "localhost:3000"}}, kLoopbackText},
      {{{"BRIVANO_LOCAL_URL", "http://localhost:3000/app"}}, kLoopbackText},
      {{{"BRIVANO_LOCAL_URL", ""}}, kUnparsableText},
      {{{"BRIVANO_LOCAL_URL", "http://"}}, kUnparsableText},
  };
  for (const auto& [vars, text] : cases) {
    auto config = desktop_config_from_env(env_of(vars));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text, text);
  }
}

// Accepted texts come back as canonical hrefs with path "/": the host is lower-cased, blanks
// including non-breaking and ideographic spaces and a newline are trimmed, a bare trailing slash
// is allowed, and the 0x7f.1 shorthand is written in dotted form as 127.0.0.1.
TEST(ResolveSiteUrl, LocalOriginsTable) {
  const std::pair<std::string, std::string> accepted[] = {
      {"https://[::1]:8443", "https://[::1]:8443/"},
      {"http://127.1.2.3", "http://127.1.2.3/"},
      {"http://localhost", "http://localhost/"},
      {"http://LOCALHOST:3000", "http://localhost:3000/"},
      {"http://localhost:3000/", "http://localhost:3000/"},
      {" \u00a0http://localhost:5173\u3000\n", "http://localhost:5173/"},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080/"},
  };
  for (const auto& [text, href] : accepted) {
    auto url = resolve_site_url(Environment::local, text);
    ASSERT_TRUE(url) << text << ": " << url.error().text;
    EXPECT_EQ(url->href(), href);
  }
  const std::pair<std::string, std::string> refused[] = {
      {"http://0.0.0.0:3000", kLoopbackText},
      {"http://192.168.1.10:3000", kLoopbackText},
      {"http://user@localhost:3000", kLoopbackText},
      {"http://:pw@localhost:3000", kLoopbackText},
      {"http://localhost:3000?", kLoopbackText},
      {"http://localhost:3000#top", kLoopbackText},
      {"http://localhost:3000/?a=1", kLoopbackText},
      {"ftp://localhost", kLoopbackText},
      {"http://localhost.:3000", kLoopbackText},
      {"http://[::2]:3000", kLoopbackText},
      {"http://localhost.example.com", kLoopbackText},
      {"localhost:3000", kLoopbackText},
      {"", kUnparsableText},
      {"http://", kUnparsableText},
      {"   ", kUnparsableText},
      {"http://localhost:99999", kUnparsableText},
  };
  for (const auto& [text, error] : refused) {
    auto url = resolve_site_url(Environment::local, text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error().text, error) << text;
  }
}

// For production and staging the text is not consulted, so even "garbage" and an empty text
// succeed; the href is the compiled origin followed by "/".
TEST(ResolveSiteUrl, HostedEnvironmentsUseTheCompiledOriginsAndIgnoreTheText) {
  auto production = resolve_site_url(Environment::production, "garbage");
  ASSERT_TRUE(production);
  EXPECT_EQ(production->href(), std::string(build::kProductionOrigin) + "/");
  auto staging = resolve_site_url(Environment::staging, "");
  ASSERT_TRUE(staging);
  EXPECT_EQ(staging->href(), std::string(build::kStagingOrigin) + "/");
}

// Each of the three values must survive the word and back; capitalised or padded words give none.
TEST(Environment, WordsRoundTripExactly) {
  for (auto e : {Environment::production, Environment::staging, Environment::local}) {
    EXPECT_EQ(parse_environment_word(environment_word(e)), e);
  }
  EXPECT_FALSE(parse_environment_word("Local"));
  EXPECT_FALSE(parse_environment_word("local "));
}

TEST(LaunchSettings, SerialisesTheConfigurationInKeyOrder) {
  // Aggregate initialisation follows DesktopConfig's field order: local_url, overridden,
  // environment.
  EXPECT_EQ(
      launch_settings_json({"http://localhost:3000", false, Environment::production}),
      R"({"environment":"production","localUrl":"http://localhost:3000","overridden":false})");
  // The input holds a real tab and quote; the raw-string expectation shows them written as JSON
  // escapes, with the leading blank kept, in the key order environment, localUrl, overridden.
  EXPECT_EQ(launch_settings_json({" http://localhost:5173\t\"", true, Environment::local}),
            R"({"environment":"local","localUrl":" http://localhost:5173\t\"","overridden":true})");
}

// Runs the start-up check that the program's entry runs, in a child process whose real process
// environment holds the variables, and returns its exit status and standard error.
std::pair<int, std::string> run_startup_in_child(const std::map<std::string, std::string>& vars) {
  // The pipe carries the child's standard error back to the parent; each UniqueFd closes its end
  // when it goes out of scope.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = fork();
  // The child closes the read end and sends stderr into the write end. It removes both variables
  // before setting the case's values, so values from the test runner's own environment cannot
  // change the outcome.
  if (pid == 0) {
    read_end.reset();
    dup2(write_end.get(), STDERR_FILENO);
    unsetenv("BRIVANO_ENV");
    unsetenv("BRIVANO_LOCAL_URL");
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    // _exit ends the child without running the inherited atexit handlers or static destructors,
    // leaving the status exactly as run_startup_check returned it.
    _exit(run_startup_check());
  }
  // The parent closes its copy of the write end so the pipe reaches end of file once the child
  // exits.
  write_end.reset();
  std::string err = read_all_fd(read_end.get());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that ends by a signal rather than by exiting is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// The whole of standard error must be the prefix, the reason and one newline; a valid `local`
// setting with the default URL exits 0 and writes nothing.
TEST(StartupCheck, StopsWithTheExactMessageOnStandardError) {
  auto [code, err] = run_startup_in_child({{"BRIVANO_ENV", "Production"}});
  EXPECT_NE(code, 0);
  EXPECT_EQ(err,
            "invalid desktop environment configuration: BRIVANO_ENV must be production, staging, "
            "or local\n");

  std::tie(code, err) = run_startup_in_child({{"BRIVANO_LOCAL_URL", "http://localhost:3000/app"}});
  EXPECT_NE(code, 0);
  EXPECT_EQ(err, "invalid desktop environment configuration: " + kLoopbackText + "\n");

  std::tie(code, err) = run_startup_in_child({{"BRIVANO_ENV", "local"}});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "");
}

// The real program, when this build has it (GUI builds): it must stop before any window, so it
// needs no display for these cases.
TEST(StartupCheck, TheProgramStopsBeforeAnyWindow) {
  const std::filesystem::path program =
      std::filesystem::path(BV_BINARY_DIR) / "src/shell/brivano-vesk";
  // When no program exists at this path the test is skipped rather than failed.
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "no brivano-vesk in this build";
  struct Case {
    std::map<std::string, std::string> vars;
    std::string err;
  };
  const Case cases[] = {
      {{{"BRIVANO_ENV", "Production"}},
       "invalid desktop environment configuration: BRIVANO_ENV must be production, staging, or "
       "local\n"},
      {{{"BRIVANO_LOCAL_URL", "http://192.168.1.10:3000"}},
       "invalid desktop environment configuration: " + kLoopbackText + "\n"},
      {{{"BRIVANO_LOCAL_URL", ""}},
       "invalid desktop environment configuration: " + kUnparsableText + "\n"},
  };
  for (const auto& c : cases) {
    auto [code, out, err] = run_program(program.string(), c.vars, {"DISPLAY", "WAYLAND_DISPLAY"});
    // These configurations must stop the program before any window, so nothing may reach standard
    // output and the message must be the whole of standard error.
    EXPECT_NE(code, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace bv::shell
