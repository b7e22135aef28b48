#include "platform/linux/gtk/gtk_message_dialog.h"

#include <gtk/gtk.h>

#include "platform/linux/gtk/main_thread_question.h"

namespace bv::platform::gtk {
namespace {

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  (*static_cast<PendingRef<bool>*>(data))->answer(response == GTK_RESPONSE_ACCEPT);
  // Destroying the dialog drops the signal's data, and with it this reference to the answer.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

ConfirmDialog make_confirm_dialog(runtime::MainQueue& main, DialogParent parent) {
  return [&main, parent = std::move(parent)](const ConfirmRequest& request) -> Result<bool> {
    return ask_on_main_thread<bool>(main, [request, parent](PendingRef<bool> pending) {
      GtkWindow* owner = parent ? parent() : nullptr;
      // A window closed under the dialog takes it along; its answer is then none (the wait ends
      // as at shutdown).
      GtkWidget* dialog = gtk_message_dialog_new(
          owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
          GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", request.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.decline_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
      // With no window to belong to (the program in the tray), it stays above everything else
      // instead, where the desktop allows that.
      if (!owner) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      connect_response<bool>(dialog, on_response, std::move(pending));
      gtk_widget_show_all(dialog);
    });
  };
}

}  // namespace bv::platform::gtk
