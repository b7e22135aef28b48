#include "platform/linux/gtk/gtk_folder_picker.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <string>

namespace bv::platform::gtk {
namespace {

using Answer = Result<std::optional<std::string>>;

struct Pending {
  std::promise<Answer> answer;
  bool answered = false;
};
using PendingRef = std::shared_ptr<Pending>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  Pending& pending = **static_cast<PendingRef*>(data);
  if (pending.answered) return;
  Answer answer = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
    answer = uri ? Answer(std::optional<std::string>(uri)) : fail("URL is not a valid path");
    g_free(uri);
  }
  pending.answered = true;
  pending.answer.set_value(std::move(answer));
  // The dialog's last reference: it goes, and with it the reference to `pending`.
  g_object_unref(dialog);
}

void drop_ref(gpointer data, GClosure*) { delete static_cast<PendingRef*>(data); }

}  // namespace

FolderPicker make_folder_picker(runtime::MainQueue& main) {
  return [&main](const std::string& title) -> Answer {
    auto pending = std::make_shared<Pending>();
    std::future<Answer> answer = pending->answer.get_future();
    auto posted = main.post([pending, title] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new PendingRef(pending),
                            drop_ref, GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    if (!posted) return std::unexpected(posted.error());
    // Only the queued closure holds the promise now: when the queue drops it unrun at shutdown,
    // the wait ends with a broken promise instead of lasting forever.
    pending.reset();
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail(runtime::kMainThreadShutDown);
    }
  };
}

}  // namespace bv::platform::gtk
