// Needs a display (the test command gives one). Without a desktop portal, GTK's own file chooser
// dialog stands in for the native one.
#include "platform/linux/gtk/gtk_folder_picker.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "platform/linux/gtk/gui_testutil.h"

namespace bv::platform {
namespace {

using bv::platform::testutil::find_window;
using bv::platform::testutil::spin_until;
using bv::platform::testutil::spin_until_ready;

// Each picker call blocks until the main thread answers, so it runs on its own thread while this
// thread spins the GTK loop that shows the dialog and delivers its response.
TEST(GtkFolderPicker, AnswersNoneWhenCancelledAndTheFolderWhenChosen) {
  // Without a display there is no GTK to test, so the test skips instead of failing.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  runtime::MainQueue main;
  FolderPicker picker = gtk::make_folder_picker(main);

  auto cancelled = std::async(std::launch::async, [&] { return picker("Pick one"); });
  GtkWidget* shown = nullptr;
  // The dialog is found by its title, which tells this run's dialog from the second run's.
  ASSERT_TRUE(spin_until(
      [&] { return (shown = find_window(GTK_TYPE_FILE_CHOOSER_DIALOG, "Pick one")) != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until_ready(cancelled));
  auto none = cancelled.get();
  // A cancelled chooser answers a value, not an error: the value is an empty optional.
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(*none);

  auto chosen = std::async(std::launch::async, [&] { return picker("Pick two"); });
  ASSERT_TRUE(spin_until(
      [&] { return (shown = find_window(GTK_TYPE_FILE_CHOOSER_DIALOG, "Pick two")) != nullptr; }));
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(shown), "/tmp"));
  // Accepting before the chooser reports /tmp could answer the folder it showed before, so the
  // loop is spun until the change shows.
  ASSERT_TRUE(spin_until([&] {
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(shown));
    const bool there = g_strcmp0(folder, "/tmp") == 0;
    g_free(folder);
    return there;
  }));
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until_ready(chosen));
  auto folder = chosen.get();
  ASSERT_TRUE(folder) << folder.error().text;
  ASSERT_TRUE(*folder);
  EXPECT_EQ(**folder, "file:///tmp");
}

TEST(GtkFolderPicker, IsAModalChildOfTheWindowItBelongsTo) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  runtime::MainQueue main;
  GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(owner);
  FolderPicker picker = gtk::make_folder_picker(main, [owner] { return GTK_WINDOW(owner); });

  auto answer = std::async(std::launch::async, [&] { return picker("Pick three"); });
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(spin_until([&] {
    return (shown = find_window(GTK_TYPE_FILE_CHOOSER_DIALOG, "Pick three")) != nullptr;
  }));
  // The window that the parent callback returns becomes the dialog's transient owner.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown)), GTK_WINDOW(owner));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(shown)));
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until_ready(answer));
  // The owner is destroyed only after the answer is in, so the dialog has already closed.
  gtk_widget_destroy(owner);
}

}  // namespace
}  // namespace bv::platform
