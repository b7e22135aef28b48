#include "platform/linux/gtk/gtk_message_dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace bv::platform::gtk {
namespace {

struct Pending {
  std::promise<bool> accepted;
  bool answered = false;
};
using PendingRef = std::shared_ptr<Pending>;

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  Pending& pending = **static_cast<PendingRef*>(data);
  if (pending.answered) return;
  pending.answered = true;
  pending.accepted.set_value(response == GTK_RESPONSE_ACCEPT);
  // Destroying the dialog drops the signal's data, and with it this reference to `pending`.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void drop_ref(gpointer data, GClosure*) { delete static_cast<PendingRef*>(data); }

}  // namespace

ConfirmDialog make_confirm_dialog(runtime::MainQueue& main) {
  return [&main](const ConfirmRequest& request) -> Result<bool> {
    auto pending = std::make_shared<Pending>();
    std::future<bool> accepted = pending->accepted.get_future();
    auto posted = main.post([pending, request] {
      GtkWidget* dialog =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                 GTK_BUTTONS_NONE, "%s", request.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.decline_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new PendingRef(pending),
                            drop_ref, GConnectFlags(0));
      gtk_widget_show_all(dialog);
    });
    if (!posted) return std::unexpected(posted.error());
    // Only the queued closure, then the dialog, holds the promise now: when the queue drops it
    // unrun at shutdown, the wait ends with a broken promise instead of lasting forever.
    pending.reset();
    try {
      return accepted.get();
    } catch (const std::future_error&) {
      return fail(runtime::kMainThreadShutDown);
    }
  };
}

}  // namespace bv::platform::gtk
