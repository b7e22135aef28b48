#pragma once
// Scoped owners for GLib and GObject things: each owner releases its object exactly once, on
// every path, with the function that the object's kind requires. Adopt only references that are
// ours (transfer full); for one that is lent to us (transfer none), take a reference first with
// `ref_object`.
//
// Header only, and only for code that links GLib itself (the Linux platform code, the network
// layer's proxy look-up): base does not link GLib, so nothing else pays for it.
#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace bv {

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

// A NULL-terminated array of strings, as g_strsplit and GIO's look-ups return.
struct GStrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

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

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GHashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct GKeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileFree>;

// A list whose cells are ours and whose data is not.
struct GListFree {
  void operator()(GList* l) const { g_list_free(l); }
};
using GListPtr = std::unique_ptr<GList, GListFree>;

}  // namespace bv
