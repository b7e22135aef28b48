#pragma once
// The folder picker of the GTK shell: GTK's native file chooser, which uses the desktop's file
// chooser portal where there is one and GTK's own dialog otherwise.
#include "platform/folder_picker.h"
#include "platform/linux/gtk/gtk_web_shell.h"
#include "runtime/main_queue.h"

namespace bv::platform::gtk {

// The dialog is made and shown on the main thread through `main`; the calling thread waits for
// the answer without holding anything the main thread needs. The picker is a modal child of the
// window that `parent` gives. `main` must outlive every call.
[[nodiscard]] FolderPicker make_folder_picker(runtime::MainQueue& main, DialogParent parent = {});

}  // namespace bv::platform::gtk
