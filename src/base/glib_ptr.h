#pragma once
// Scoped owners for GLib and GObject things: each owner releases its object exactly once, on
// every path, with the function that the object's kind requires. Adopt only references that are
// ours (transfer full); for one that is lent to us (transfer none), take a reference first with
// `ref_object`.
//
// Every owner is one `ReleasedBy<T, release>`: a unique_ptr to T that calls `release` on it. An
// owner of another library's GLib-style object is made the same way, e.g.
// `ReleasedBy<SecretValue, secret_value_unref>`.
//
// Header only, and only for code that links GLib itself (the Linux platform code, the network
// layer's proxy look-up, the runtime's main-loop queue): base does not link GLib, so nothing else
// pays for it.
#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace bv {

// The deleter of ReleasedBy: `release` on the object.
template <class T, auto release>
struct Release {
  void operator()(T* object) const { release(object); }
};

template <class T, auto release>
using ReleasedBy = std::unique_ptr<T, Release<T, release>>;

template <class T>
using GObjectPtr = ReleasedBy<T, g_object_unref>;

// A new reference to an object lent to us.
template <class T>
[[nodiscard]] GObjectPtr<T> ref_object(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

using GCharPtr = ReleasedBy<gchar, g_free>;

// A NULL-terminated array of strings, as g_strsplit and GIO's look-ups return.
using GStrvPtr = ReleasedBy<gchar*, g_strfreev>;

using GErrorPtr = ReleasedBy<GError, g_error_free>;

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

using GBytesPtr = ReleasedBy<GBytes, g_bytes_unref>;
using GVariantPtr = ReleasedBy<GVariant, g_variant_unref>;
using GHashTablePtr = ReleasedBy<GHashTable, g_hash_table_unref>;
using GKeyFilePtr = ReleasedBy<GKeyFile, g_key_file_free>;
using GMainContextPtr = ReleasedBy<GMainContext, g_main_context_unref>;
using GSourcePtr = ReleasedBy<GSource, g_source_unref>;

// A list that holds a reference to each of its objects, as GIO's and libsecret's look-ups
// return: the references go with the list.
inline void free_object_list(GList* list) { g_list_free_full(list, g_object_unref); }
using GObjectListPtr = ReleasedBy<GList, free_object_list>;

// A list whose cells are ours and whose data is not.
using GListPtr = ReleasedBy<GList, g_list_free>;

}  // namespace bv
