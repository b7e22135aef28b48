#pragma once
// The two-button message dialog of the GTK shell.
#include "platform/linux/gtk/gtk_web_shell.h"
#include "platform/message_dialog.h"
#include "runtime/main_queue.h"

namespace bv::platform::gtk {

// The dialog is made and shown on the main thread through `main` without a nested main loop, so
// the main thread goes on serving the web views while it is open; only the calling thread waits.
// The dialog is a modal child of the window that `parent` gives. `main` must outlive every call.
[[nodiscard]] ConfirmDialog make_confirm_dialog(runtime::MainQueue& main, DialogParent parent = {});

}  // namespace bv::platform::gtk
