/*
 * Wraps libsecret's blocking calls for looking up, storing, deleting and counting items found by
 * schema and exact attributes. Every public call first connects to the shared service. Lookup,
 * clear and count then search all collections, and store works in the default collection. A locked
 * match or collection ends in kLockedText and is never unlocked. Only clear takes a time to answer
 * by: its Deadline owns a GCancellable that is handed to each call, along with a timer thread that
 * cancels it when the time passes, and error_of then turns any error into kNoAnswerText. The other
 * calls pass no cancellable and wait as long as libsecret does.
 */
#include "platform/linux/secret_service.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <thread>

#include "base/glib_ptr.h"
#include "base/thread_annotations.h"

namespace bv::platform::secret {

namespace {

// A null error, or one without a message, becomes "unknown error". Every service failure maps to
// ErrorCode::unavailable.
Error service_error(const GErrorPtr& error) {
  std::string text = error && error->message ? error->message : "unknown error";
  return Error{std::move(text), 0, ErrorCode::unavailable};
}

Error locked_error() { return Error{kLockedText, 0, ErrorCode::unavailable}; }

// Cancels the calls made under it once the time to answer by has passed, from a thread of its
// own: the calls of libsecret wait in a loop of their own, which nothing else wakes. Without a
// time, nothing is cancelled and no thread is started.
class Deadline {
 public:
  explicit Deadline(AnswerBy answer_by) {
    // Without a time, cancellable_ stays null, so calls cannot be cancelled and error_of never
    // reports a timeout.
    if (!answer_by) return;
    cancellable_.reset(g_cancellable_new());
    // A time already past cancels at once, without starting a thread.
    if (std::chrono::steady_clock::now() >= *answer_by) {
      g_cancellable_cancel(cancellable_.get());
      return;
    }
    // The thread waits on ended_ until `at`. If the destructor has not set done_ by then,
    // wait_until returns false and the cancellable is cancelled, which makes the blocked libsecret
    // call return with an error.
    timer_ = std::thread([this, at = *answer_by] {
      MutexLock lock(mutex_);
      if (!ended_.wait_until(lock, at, [this]() NO_THREAD_SAFETY_ANALYSIS { return done_; })) {
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  ~Deadline() {
    {
      MutexLock lock(mutex_);
      // done_ is set under the mutex before notifying, so the timer either sees it at its next
      // check or is woken by the notify. The join ensures the thread never touches a destroyed
      // cancellable.
      done_ = true;
    }
    ended_.notify_all();
    if (timer_.joinable()) timer_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  [[nodiscard]] GCancellable* cancellable() const { return cancellable_.get(); }

  // The error of a call made under it: kNoAnswerText once the time has passed.
  [[nodiscard]] Error error_of(const GErrorPtr& error) const {
    // Once the cancellable is cancelled, any error counts as the timeout, whatever libsecret
    // reported.
    if (cancellable_ && g_cancellable_is_cancelled(cancellable_.get())) {
      return Error{kNoAnswerText, 0, ErrorCode::timed_out};
    }
    return service_error(error);
  }

 private:
  GObjectPtr<GCancellable> cancellable_;
  Mutex mutex_;
  std::condition_variable_any ended_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread timer_;
};

// The process's shared connection to the store, with a session for moving secrets.
Result<GObjectPtr<SecretService>> connect(const Deadline& deadline) {
  GErrorPtr error;
  GObjectPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), out(error)));
  if (!service) return std::unexpected(deadline.error_of(error));
  return service;
}

// A deadline with no time: no cancellable and no timer.
Result<GObjectPtr<SecretService>> connect() { return connect(Deadline(std::nullopt)); }

// The strings stay owned by `attributes`, which outlives the table.
GHashTablePtr table_of(const Attributes& attributes) {
  // No destroy functions are given, so freeing the table frees none of the borrowed strings.
  GHashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : attributes) {
    g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()),
                        const_cast<char*>(value.c_str()));
  }
  return table;
}

// Every matching item of every collection, locked ones included: none is unlocked on the way.
Result<void> search(SecretService* service, const SecretSchema& schema,
                    const Attributes& attributes, GObjectListPtr& out,
                    const Deadline& deadline = Deadline(std::nullopt)) {
  GHashTablePtr table = table_of(attributes);
  GErrorPtr error;
  out.reset(secret_service_search_sync(service, &schema, table.get(), SECRET_SEARCH_ALL,
                                       deadline.cancellable(), bv::out(error)));
  // Failure is read from the GError, not from the returned list, because no match also returns a
  // null list.
  if (error) return std::unexpected(deadline.error_of(error));
  return {};
}

}  // namespace

std::span<const std::uint8_t> SecretBytes::bytes() const {
  if (!value_) return {};
  gsize length = 0;
  const gchar* data = secret_value_get(value_, &length);
  return {reinterpret_cast<const std::uint8_t*>(data), length};
}

Result<std::optional<SecretBytes>> lookup(const SecretSchema& schema, const Attributes& attributes,
                                          std::string* label) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  GObjectListPtr found;
  auto searched = search(service->get(), schema, attributes, found);
  if (!searched) return std::unexpected(searched.error());
  // No match is success with no value.
  if (!found) return std::optional<SecretBytes>();
  // When several items match, only the first is used.
  auto* item = static_cast<SecretItem*>(found->data);
  // The label is filled in before the locked check, so the caller gets it even when the secret
  // cannot be read.
  if (label) {
    const GCharPtr text(secret_item_get_label(item));
    *label = text ? text.get() : "";
  }
  if (secret_item_get_locked(item)) return std::unexpected(locked_error());
  GErrorPtr error;
  // Loading is given no cancellable and does not unlock. A secret still absent afterwards is taken
  // to mean the item is locked.
  if (!secret_item_load_secret_sync(item, nullptr, out(error))) {
    return std::unexpected(service_error(error));
  }
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return std::unexpected(locked_error());
  // SecretBytes takes over the reference returned by secret_item_get_secret and drops it when
  // destroyed.
  return std::optional<SecretBytes>(SecretBytes(value));
}

Result<void> store(const SecretSchema& schema, const Attributes& attributes,
                   const std::string& label, std::span<const std::uint8_t> secret, bool replace) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  GErrorPtr error;
  // With SECRET_COLLECTION_NONE the alias is only looked up, so a missing default collection comes
  // back as null without an error.
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, out(error)));
  if (error) return std::unexpected(service_error(error));
  // Making a default collection would ask the user for a password.
  if (!collection) {
    return std::unexpected(
        Error{"The keyring has no default collection.", 0, ErrorCode::unavailable});
  }
  if (secret_collection_get_locked(collection.get())) return std::unexpected(locked_error());
  // The explicit length keeps secrets with zero bytes inside whole. The wrapper releases this
  // reference when store returns.
  const ReleasedBy<SecretValue, secret_value_unref> value(
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream"));
  GHashTablePtr table = table_of(attributes);
  GObjectPtr<SecretItem> item(secret_item_create_sync(
      collection.get(), &schema, table.get(), label.c_str(), value.get(),
      replace ? SECRET_ITEM_CREATE_REPLACE : SECRET_ITEM_CREATE_NONE, nullptr, out(error)));
  if (error) return std::unexpected(service_error(error));
  if (!item) return std::unexpected(Error{"the item was not created", 0, ErrorCode::unavailable});
  return {};
}

Result<void> clear(const SecretSchema& schema, const Attributes& attributes, AnswerBy answer_by) {
  const Deadline deadline(answer_by);
  auto service = connect(deadline);
  if (!service) return std::unexpected(service.error());
  GObjectListPtr found;
  auto searched = search(service->get(), schema, attributes, found, deadline);
  if (!searched) return std::unexpected(searched.error());
  // Every match is checked for a lock before any is deleted, so one locked match leaves all of
  // them in place.
  for (GList* l = found.get(); l; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) {
      return std::unexpected(locked_error());
    }
  }
  for (GList* l = found.get(); l; l = l->next) {
    // A failed delete stops the loop at once, and the items deleted before it stay deleted.
    GErrorPtr error;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), deadline.cancellable(),
                                 out(error))) {
      return std::unexpected(deadline.error_of(error));
    }
  }
  return {};
}

const SecretSchema& device_key_schema() {
  // Built once and returned by reference. The entry with nullptr ends the attribute list.
  static const SecretSchema schema = {"com.brivanovesk.DeviceKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return schema;
}

Attributes device_key_attributes(std::string_view name, std::string_view provider) {
  return {{"name", std::string(name)}, {"provider", std::string(provider)}};
}

Result<std::size_t> count(const SecretSchema& schema, const Attributes& attributes) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  GObjectListPtr found;
  auto searched = search(service->get(), schema, attributes, found);
  if (!searched) return std::unexpected(searched.error());
  // Locked items are counted too, since search does not filter them out.
  return static_cast<std::size_t>(g_list_length(found.get()));
}

}  // namespace bv::platform::secret
