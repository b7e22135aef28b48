#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include <map>

namespace bv::shell {
namespace {

// Only the window requests; each may be made to fail.
class WindowOps : public platform::WebShell {
 public:
  std::vector<std::string> log;
  std::map<std::string, std::string> failing;

  Result<void> op(std::string name, std::string_view window) {
    log.push_back(name + " " + std::string(window));
    if (auto it = failing.find(name); it != failing.end()) return fail(it->second);
    return {};
  }
  bool post(std::function<void()>) override { return false; }
  Result<void> create_window(const platform::WindowSpec&) override { return {}; }
  Result<void> create_child_view(const platform::ChildViewSpec&,
                                 platform::ChildViewHandlers) override {
    return {};
  }
  bool has_view(std::string_view) const override { return false; }
  std::string window_of(std::string_view) const override { return ""; }
  Result<void> navigate(std::string_view, const std::string&) override { return {}; }
  Result<void> set_view_visible(std::string_view, bool) override { return {}; }
  Result<void> close(std::string_view) override { return {}; }
  Result<void> show_window(std::string_view w) override { return op("show", w); }
  Result<void> hide_window(std::string_view w) override { return op("hide", w); }
  Result<void> unminimize_window(std::string_view w) override { return op("unminimize", w); }
  Result<void> focus_window(std::string_view w) override { return op("focus", w); }
  Result<void> minimize_window(std::string_view w) override { return op("minimize", w); }
  Result<void> toggle_maximize_window(std::string_view w) override { return op("maximize", w); }
  Result<bool> is_window_maximized(std::string_view) override { return false; }
  Result<bool> is_window_visible(std::string_view) override { return true; }
  Result<void> start_dragging_window(std::string_view w) override { return op("drag", w); }
  Result<void> set_window_icon(std::string_view w, const std::vector<std::string>&) override {
    return op("icon", w);
  }
  void set_invoke_handler(platform::InvokeHandler) override {}
  void set_f10_handler(std::function<void(const std::string&)>) override {}
  void set_window_destroyed_handler(std::function<void(const std::string&)>) override {}
};

TEST(MainWindow, ShowRestoreFocusInOrderStoppingAtTheFirstFailure) {
  WindowOps web;
  ASSERT_TRUE(show_main_window(web));
  EXPECT_EQ(web.log, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));

  WindowOps broken;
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
    return raised == 2 ? Result<void>(fail("hidden for good")) : Result<void>{};
  };
  platform::TraySpec spec = tray_spec("/icons/32x32.png", {});
  ASSERT_EQ(spec.items.size(), 2u);
  EXPECT_EQ(spec.items[0].id + "/" + spec.items[0].text, "open/Open");
  EXPECT_EQ(spec.items[1].id + "/" + spec.items[1].text, "quit/Quit");
  EXPECT_EQ(spec.tooltip, "Brivano Vesk");
  EXPECT_EQ(spec.activate_id, "open");

  on_tray_menu_event("open", exit, raise);
  EXPECT_TRUE(exits.empty());
  testing::internal::CaptureStderr();
  on_tray_menu_event("open", exit, raise);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not restore the window: hidden for good\n");
  on_tray_menu_event("quit", exit, raise);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(raised, 2);
}

}  // namespace
}  // namespace bv::shell
