// Needs a display (the test command gives one). The dialog is shown through the main queue while
// a blocking thread waits for its answer, as an install job's review does.
#include "platform/linux/gtk/gtk_message_dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/linux/gtk/gui_testutil.h"

namespace bv::platform {
namespace {

using bv::platform::testutil::find_window;
using bv::platform::testutil::spin_until;
using bv::platform::testutil::spin_until_ready;

// The label of the button that gives `response`; "" when there is none.
std::string button_label(GtkWidget* dialog, gint response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// Leaves a picture of the dialog for people to look at, when the test run keeps artifacts.
void save_screenshot(GtkWidget* dialog, const char* name) {
  const char* dir = std::getenv("BV_E2E_ARTIFACTS");
  if (!dir) return;
  spin_until([] { return !g_main_context_pending(nullptr); });
  GdkWindow* window = gtk_widget_get_window(dialog);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                               gdk_window_get_height(window));
  if (!shot) return;
  std::filesystem::create_directories(dir);
  gdk_pixbuf_save(shot, (std::filesystem::path(dir) / name).c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

class ConfirmDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  runtime::MainQueue main_;
  ConfirmDialog dialog_ = gtk::make_confirm_dialog(main_);
  const ConfirmRequest request_{"Review mod install",
                                "This install will overwrite 1 file(s).\n\u2022 a (owned by b)\n\n"
                                "Continue?",
                                "Install", "Cancel"};
};

TEST_F(ConfirmDialogTest, ShowsTheRequestAndAnswersTheChosenButton) {
  struct Case {
    gint response;
    bool accepted;
  } cases[] = {{GTK_RESPONSE_ACCEPT, true},
               {GTK_RESPONSE_CANCEL, false},
               {GTK_RESPONSE_DELETE_EVENT, false}};
  for (const Case& c : cases) {
    auto answer = std::async(std::launch::async, [&] { return dialog_(request_); });
    GtkWidget* shown = nullptr;
    ASSERT_TRUE(spin_until([&] {
      return (shown = find_window(GTK_TYPE_MESSAGE_DIALOG, "Review mod install")) != nullptr;
    }));
    EXPECT_EQ(button_label(shown, GTK_RESPONSE_ACCEPT), "Install");
    EXPECT_EQ(button_label(shown, GTK_RESPONSE_CANCEL), "Cancel");
    GValue text = G_VALUE_INIT;
    g_value_init(&text, G_TYPE_STRING);
    g_object_get_property(G_OBJECT(shown), "text", &text);
    EXPECT_EQ(std::string(g_value_get_string(&text)), request_.message);
    g_value_unset(&text);
    GtkMessageType type{};
    g_object_get(G_OBJECT(shown), "message-type", &type, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_INFO);
    // The main loop stays free while the dialog is open: other work posted meanwhile runs.
    bool served = false;
    ASSERT_TRUE(main_.post([&] { served = true; }));
    ASSERT_TRUE(spin_until([&] { return served; }));
    if (c.accepted) save_screenshot(shown, "review-dialog.png");

    gtk_dialog_response(GTK_DIALOG(shown), c.response);
    ASSERT_TRUE(spin_until_ready(answer));
    auto result = answer.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.accepted);
    EXPECT_TRUE(spin_until(
        [] { return find_window(GTK_TYPE_MESSAGE_DIALOG, "Review mod install") == nullptr; }));
  }
}

TEST_F(ConfirmDialogTest, IsAModalChildOfTheWindowItBelongsTo) {
  GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(owner);
  ConfirmDialog dialog = gtk::make_confirm_dialog(main_, [owner] { return GTK_WINDOW(owner); });
  auto answer = std::async(std::launch::async, [&] { return dialog(request_); });
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(spin_until([&] {
    return (shown = find_window(GTK_TYPE_MESSAGE_DIALOG, "Review mod install")) != nullptr;
  }));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown)), GTK_WINDOW(owner));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(shown)));

  // The window closed under the dialog takes it along, and the wait ends.
  gtk_widget_destroy(owner);
  ASSERT_TRUE(spin_until_ready(answer));
  auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, runtime::kMainThreadShutDown);
  EXPECT_EQ(find_window(GTK_TYPE_MESSAGE_DIALOG, "Review mod install"), nullptr);
}

TEST_F(ConfirmDialogTest, AnEndedMainThreadEndsTheWait) {
  main_.shutdown();
  auto result = dialog_(request_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, runtime::kMainThreadShutDown);
}

}  // namespace
}  // namespace bv::platform
