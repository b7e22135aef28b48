#pragma once
// Scoped owners for the GLib, GObject, JavaScriptCore and WebKit objects that the GTK shell
// holds: each owner releases its object exactly once, on every path, with the function that the
// object's kind requires. Adopt only references that are ours (transfer full); for one that is
// lent to us (transfer none), take a reference first with `ref_object`.
//
// Owners of JavaScriptCore objects must be released on the main thread, where their virtual
// machine lives.
#include <glib-object.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace bv::platform::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A new reference to an object lent to us.
template <class T>
[[nodiscard]] GObjectPtr<T> ref_object(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// For functions that report through a `GError**`: `call(..., out(error))`.
class GErrorOut {
 public:
  explicit GErrorOut(GErrorPtr& owner) : owner_(owner) {}
  ~GErrorOut() { owner_.reset(raw_); }
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  operator GError**() { return &raw_; }

 private:
  GErrorPtr& owner_;
  GError* raw_ = nullptr;
};
[[nodiscard]] inline GErrorOut out(GErrorPtr& owner) { return GErrorOut(owner); }

struct GBytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

struct UserScriptUnref {
  void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

}  // namespace bv::platform::gtk
