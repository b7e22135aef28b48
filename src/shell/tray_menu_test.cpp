/*
 * Checks the window helpers and the tray menu against RecordingWebShell, which logs each request
 * as "operation window" and fails the operations named in `failing` with that text. The tray test
 * drives on_tray_menu_event through counting callbacks rather than a real shell.
 */
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/web_shell_testutil.h"

namespace bv::shell {
namespace {

using WindowOps = platform::testing::RecordingWebShell;

TEST(MainWindow, ShowRestoreFocusInOrderStoppingAtTheFirstFailure) {
  WindowOps web;
  ASSERT_TRUE(show_main_window(web));
  EXPECT_EQ(web.log, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));

  WindowOps broken;
  // Failing the middle step shows that focus is never requested and that the error text comes back
  // unchanged.
  broken.failing["unminimize"] = "no such window";
  auto r = show_main_window(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no such window");
  EXPECT_EQ(broken.log, (std::vector<std::string>{"show main", "unminimize main"}));
}

TEST(Tray, QuitExitsWithZeroAndEveryOtherItemRaisesTheWindow) {
  std::vector<int> exits;
  int raised = 0;
  auto exit = [&](int code) { exits.push_back(code); };
  auto raise = [&]() -> Result<void> {
    ++raised;
    // Only the second raise fails, so only the second "open" writes the diag line.
    return raised == 2 ? Result<void>(fail("hidden for good", ErrorCode::other)) : Result<void>{};
  };
  platform::TraySpec spec = tray_spec("/icons", "com.example.app", {});
  ASSERT_EQ(spec.items.size(), 2u);
  EXPECT_EQ(spec.items[0].id + "/" + spec.items[0].text, "open/Open");
  EXPECT_EQ(spec.items[1].id + "/" + spec.items[1].text, "quit/Quit");
  EXPECT_EQ(spec.tooltip, "Brivano Vesk");
  EXPECT_EQ(spec.description, "Brivano Vesk is running");
  EXPECT_EQ(spec.activate_id, "open");

  on_tray_menu_event("open", exit, raise);
  EXPECT_TRUE(exits.empty());
  testing::internal::CaptureStderr();
  on_tray_menu_event("open", exit, raise);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not restore the window: hidden for good\n");
  on_tray_menu_event("quit", exit, raise);
  EXPECT_EQ(exits, std::vector<int>{0});
  // A count of 2 shows that "quit" did not raise the window.
  EXPECT_EQ(raised, 2);
}

}  // namespace
}  // namespace bv::shell
