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

ConfirmDialog make_confirm_dialog(runtime::MainQueue& main) {
  return [&main](const ConfirmRequest& request) -> Result<bool> {
    return ask_on_main_thread<bool>(main, [request](PendingRef<bool> pending) {
      GtkWidget* dialog =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                 GTK_BUTTONS_NONE, "%s", request.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.decline_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      connect_response<bool>(dialog, on_response, std::move(pending));
      gtk_widget_show_all(dialog);
    });
  };
}

}  // namespace bv::platform::gtk
