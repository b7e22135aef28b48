// Needs a display and a session bus (the test command gives both). `TrayWatcher` stands in for
// the desktop's tray host.
#include "platform/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/gtk/gui_testutil.h"
#include "platform/linux/tray_watcher_testutil.h"

namespace bv::platform {
namespace {

using namespace std::chrono_literals;

using bv::platform::testutil::spin_until;
using bv::platform::testutil::TrayWatcher;

// How long a tray test waits for the bus before it gives up (spin_until widens it by the tests'
// time scale).
constexpr std::chrono::milliseconds kWait = 60s;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) GTEST_SKIP() << "no session bus";
    g_object_unref(bus);
    theme = std::filesystem::temp_directory_path() / "bv-tray-icons";
    std::filesystem::create_directories(theme / "hicolor/16x16/apps");
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    gdk_pixbuf_fill(pixbuf, 0x3cd2ffff);
    gdk_pixbuf_save(pixbuf, (theme / "hicolor/16x16/apps/bv-tray-test.png").c_str(), "png", nullptr,
                    nullptr);
    g_object_unref(pixbuf);
  }
  std::filesystem::path theme;
};

TEST_F(TrayTest, IconRegistersWithItsTitleAndMenuActionsArriveById) {
  TrayWatcher watcher;
  ASSERT_TRUE(spin_until([&] { return watcher.owns_name(); }, kWait));
  std::vector<std::string> chosen;
  auto tray = build_tray({.id = "bv-tray-test",
                          .icon_theme_dir = theme.string(),
                          .icon_name = "bv-tray-test",
                          .tooltip = "Brivano Vesk",
                          .description = "Brivano Vesk is running",
                          .items = {{"open", "Open"}, {"quit", "Quit"}},
                          .on_menu = [&](const std::string& id) { chosen.push_back(id); },
                          .activate_id = "open"});
  ASSERT_TRUE(tray) << tray.error().text;
  ASSERT_TRUE(spin_until([&] { return !watcher.sender().empty(); }, kWait));
  EXPECT_EQ(watcher.property("Id"), "bv-tray-test");
  EXPECT_EQ(watcher.property("Title"), "Brivano Vesk");
  EXPECT_EQ(watcher.property("Status"), "Active");
  // A themed icon, found by its name at the size the host draws, with a text for screen readers.
  EXPECT_EQ(watcher.property("IconName"), "bv-tray-test");
  EXPECT_EQ(watcher.property("IconThemePath"), theme.string());
  EXPECT_EQ(watcher.property("IconAccessibleDesc"), "Brivano Vesk is running");

  // Find the menu entries by their labels and click them the way a tray host does. The menu is
  // exported beside the item and may answer a moment after the item registered.
  std::string error;
  std::optional<std::map<std::string, std::int32_t>> items;
  ASSERT_TRUE(spin_until([&] { return (items = watcher.menu_items(&error)).has_value(); }, kWait))
      << error;
  ASSERT_EQ(items->size(), 2u);
  for (const char* label : {"Quit", "Open"}) EXPECT_TRUE(watcher.click(label, &error)) << error;
  ASSERT_TRUE(spin_until([&] { return chosen.size() == 2; }, kWait));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "open"}));

  (void)watcher.call(watcher.path(), "org.kde.StatusNotifierItem", "SecondaryActivate",
                     g_variant_new("(ii)", 0, 0));
  EXPECT_TRUE(spin_until([&] { return chosen.size() == 3; }, kWait));
  EXPECT_EQ(chosen.back(), "open");
}

TEST_F(TrayTest, MissingIconIsAnError) {
  for (const char* name : {"", "bv-tray-missing"}) {
    auto tray =
        build_tray({.id = "bv-tray-missing", .icon_theme_dir = theme.string(), .icon_name = name});
    EXPECT_FALSE(tray) << name;
  }
}

// The status area is there while a host is: the watcher's name coming and going is followed. (The
// answer asked for when the icon is built comes from a watcher of another process: the end-to-end
// cases start the program beside a tray host.)
TEST_F(TrayTest, FollowsTheStatusAreaComingAndGoing) {
  std::vector<bool> changes;
  auto build = [&] {
    return build_tray({.id = "bv-tray-test",
                       .icon_theme_dir = theme.string(),
                       .icon_name = "bv-tray-test",
                       .on_status_area = [&](bool present) { changes.push_back(present); }});
  };
  auto without = build();
  ASSERT_TRUE(without) << without.error().text;
  EXPECT_FALSE((*without)->status_area_present());
  {
    TrayWatcher watcher;
    ASSERT_TRUE(spin_until([&] { return watcher.owns_name(); }, kWait));
    ASSERT_TRUE(spin_until([&] { return (*without)->status_area_present(); }, kWait));
  }
  ASSERT_TRUE(spin_until([&] { return !(*without)->status_area_present(); }, kWait));
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace bv::platform
