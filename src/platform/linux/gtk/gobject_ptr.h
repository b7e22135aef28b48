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

struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

struct UserScriptUnref {
  void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

}  // namespace bv::platform::gtk
