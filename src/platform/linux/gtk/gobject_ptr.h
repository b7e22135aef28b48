#pragma once
// Scoped owners for the JavaScriptCore and WebKit objects that the GTK shell holds, beside the
// GLib and GObject owners of base/glib_ptr.h: each owner releases its object exactly once, on
// every path, with the function that the object's kind requires.
//
// Owners of JavaScriptCore objects must be released on the main thread, where their virtual
// machine lives.
#include <glib-object.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "base/glib_ptr.h"

namespace bv::platform::gtk {

using ScriptReplyPtr = ReleasedBy<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = ReleasedBy<WebKitUserScript, webkit_user_script_unref>;

}  // namespace bv::platform::gtk
