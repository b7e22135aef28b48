#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <set>

#include "config/build_config.h"
#include "net/url.h"

namespace bv::shell {
namespace {

const std::string kProd = build::kProductionOrigin;
const std::string kStaging = build::kStagingOrigin;
const std::string kOwn(kOwnPagesOrigin);

const std::vector<std::string> kSubsystemCommands = {
    "desktop_sign_in",   "desktop_sign_out", "desktop_account",     "sync_library",
    "sync_select_root",  "sync_install",     "sync_uninstall",      "sync_cancel",
    "updater_status",    "updater_run_now",  "updater_set_enabled", "app_update_status",
    "app_update_install"};
const std::vector<std::string> kShellCommands = {"connect", "connection_status", "settings",
                                                 "toggle_dev"};
const std::vector<std::string> kAutostart = {"autostart:enable", "autostart:disable",
                                             "autostart:is_enabled"};
const std::vector<std::string> kWebsiteWindow = {
    "window:close",           "window:hide",
    "window:minimize",        "window:start_dragging",
    "window:toggle_maximize", "window:internal_toggle_maximize",
    "window:is_maximized"};
const std::vector<std::string> kShellWindow = {"window:close", "window:minimize",
                                               "window:start_dragging", "window:toggle_maximize",
                                               "window:internal_toggle_maximize"};

std::vector<std::string> all_commands() {
  std::vector<std::string> all = kSubsystemCommands;
  all.insert(all.end(), kShellCommands.begin(), kShellCommands.end());
  all.insert(all.end(), kAutostart.begin(), kAutostart.end());
  all.insert(all.end(), kWebsiteWindow.begin(), kWebsiteWindow.end());
  return all;
}

// Every command, from one caller: exactly `granted` may be called, everything else is refused
// with the not-allowed text naming the command.
void expect_grants(const std::string& label, const std::string& origin,
                   const std::vector<std::string>& granted) {
  const std::set<std::string> allowed(granted.begin(), granted.end());
  for (const auto& command : all_commands()) {
    auto r = check_permission(command, label, origin);
    if (allowed.contains(command)) {
      EXPECT_TRUE(r) << label << " " << origin << " " << command;
    } else {
      ASSERT_FALSE(r) << label << " " << origin << " " << command;
      EXPECT_EQ(r.error().text, "Command " + command + " not allowed by ACL");
    }
  }
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Permissions, WhoMayCallWhat) {
  const auto shell = join({kShellCommands, kShellWindow});
  const auto website = join({kSubsystemCommands, kAutostart, kWebsiteWindow});
  const std::vector<std::string> none;

  // The local pages in the two shell windows.
  expect_grants("main", kOwn, shell);
  expect_grants("dev", kOwn, shell);
  // The production and staging sites in a website web view, any path.
  expect_grants("website-3", kProd, website);
  expect_grants("website-3", kProd + "/mods/abc?x=1", website);
  expect_grants("website-12", kStaging, website);
  // Own pages inside a website web view (the preview capability adds nothing there).
  expect_grants("website-1", kOwn, website);
  // A local development server: window commands only, any port, localhost or 127.0.0.1.
  expect_grants("website-2", "http://localhost:3000", kWebsiteWindow);
  expect_grants("website-2", "http://127.0.0.1:5173", kWebsiteWindow);
  expect_grants("website-2", "http://127.0.0.1", kWebsiteWindow);
  // Not a development server: other loopback spellings, https, LAN addresses.
  expect_grants("website-2", "https://localhost:3000", none);
  expect_grants("website-2", "http://127.0.0.2:3000", none);
  expect_grants("website-2", "http://[::1]:3000", none);
  expect_grants("website-2", "http://192.168.1.10:3000", none);
  // The sites only under their own scheme, host and port.
  expect_grants("website-3", "http://" + std::string(net::Url::parse(kProd)->hostname()), none);
  expect_grants("website-3", kProd + ":8443", none);
  expect_grants("website-3", "https://evil.example", none);
  expect_grants("website-3", "https://sub." + std::string(net::Url::parse(kProd)->hostname()),
                none);
  // The website in a shell window, the own pages in unknown or look-alike labels.
  expect_grants("main", kProd, none);
  expect_grants("dev", "http://localhost:3000", none);
  expect_grants("website", kOwn, none);
  expect_grants("main2", kOwn, none);
  expect_grants("xwebsite-1", kProd, none);
  expect_grants("Main", kOwn, none);
  // Origins the bridge could not establish, or that only look like the own origin.
  expect_grants("main", "null", none);
  expect_grants("main", "", none);
  expect_grants("main", "brivano-app://localhost:1", none);
  expect_grants("main", "brivano-app://evil", none);
  expect_grants("main", "brivano-app://user@localhost", none);
}

TEST(Permissions, UnknownCommandsAreRefusedByTheCheck) {
  for (const char* name : {"", "nope", "Connect", "window:set_title", "sync-install"}) {
    auto r = check_permission(name, "main", kOwn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Command " + std::string(name) + " not allowed by ACL");
  }
}

TEST(Permissions, PermissionSetAndCapabilityTable) {
  // Each of the program's own commands, and no other, has an allow- and a deny- permission.
  const std::vector<std::string> own = join({kShellCommands, kSubsystemCommands});
  const auto commands = program_commands();
  EXPECT_EQ(std::set<std::string>(commands.begin(), commands.end()),
            std::set<std::string>(own.begin(), own.end()));
  EXPECT_EQ(commands.size(), own.size());
  const auto set = program_permission_set();
  std::set<std::string> expected;
  for (const auto& command : own) {
    expected.insert(permission_name(true, command));
    expected.insert(permission_name(false, command));
  }
  EXPECT_EQ(std::set<std::string>(set.begin(), set.end()), expected);
  EXPECT_EQ(set.size(), expected.size());
  EXPECT_NE(std::find(set.begin(), set.end(), "allow-sync-select-root"), set.end());
  EXPECT_NE(std::find(set.begin(), set.end(), "deny-sync-select-root"), set.end());
  EXPECT_NE(std::find(set.begin(), set.end(), "allow-connect"), set.end());
  EXPECT_NE(std::find(set.begin(), set.end(), "deny-app-update-install"), set.end());

  const auto& caps = capabilities();
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[0].identifier, "shell");
  EXPECT_EQ(caps[1].identifier, "website");
  EXPECT_EQ(caps[2].identifier, "website-preview");
  // Grant entries in resolved form: one for "shell", three each for the two others.
  EXPECT_EQ(caps[0].origins.size(), 1u);
  EXPECT_EQ(caps[1].origins.size(), 3u);
  EXPECT_EQ(caps[2].origins.size(), 3u);
}

TEST(Permissions, LabelGlob) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"website-*", "website-1", true},
      {"website-*", "website-", true},
      {"website-*", "website", false},
      {"website-*", "awebsite-1", false},
      {"main", "main", true},
      {"main", "main ", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*", "", true},
  };
  for (const auto& [pattern, label, match] : cases) {
    EXPECT_EQ(label_matches(pattern, label), match) << pattern << " " << label;
  }
}

TEST(ContentSecurityPolicy, IsExact) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 181u);
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src "
            "'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
            "frame-src 'none'");
}

}  // namespace
}  // namespace bv::shell
