#include "platform/linux/gtk/gtk_folder_picker.h"

#include "platform/linux/user_files.h"

#include <gtk/gtk.h>

#include <string>

#include "base/diag.h"
#include "base/glib_ptr.h"
#include "platform/linux/gtk/main_thread_question.h"

namespace bv::platform::gtk {
namespace {

using Picked = std::optional<std::string>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The dialog's last reference: it goes on return, and with it the reference to the answer.
  GObjectPtr<GtkNativeDialog> owned(dialog);
  Result<Picked> answer = Picked();
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr uri(gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)));
    answer = uri ? Result<Picked>(Picked(uri.get()))
                 : fail("URL is not a valid path", ErrorCode::invalid_input);
  }
  (*static_cast<PendingRef<Picked>*>(data))->answer(std::move(answer));
}

}  // namespace

FolderPicker make_folder_picker(runtime::MainQueue& main, DialogParent parent) {
  return [&main, parent = std::move(parent)](const std::string& title) -> Result<Picked> {
    // The chooser reads the user's bookmarks, recent files and icons by name on the main thread:
    // what would hold it there is refused here, on the calling thread, before it opens.
    if (auto checked = check_user_files(folder_chooser_files()); !checked) {
      bv::diag("Could not open the folder chooser: {}", checked.error().text);
      return std::unexpected(checked.error());
    }
    return ask_on_main_thread<Picked>(main, [title, parent](PendingRef<Picked> pending) {
      // The desktop's portal is handed the parent too, and shows its own chooser over it.
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(title.c_str(), parent ? parent() : nullptr,
                                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      connect_response<Picked>(dialog, on_response, std::move(pending));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
  };
}

}  // namespace bv::platform::gtk
