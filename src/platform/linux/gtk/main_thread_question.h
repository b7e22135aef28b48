#pragma once
// A question put to the user by a dialog made on the main thread, while the asking thread (a
// blocking thread, never the main one) waits for the answer without holding anything the main
// thread needs.
#include <glib-object.h>

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "base/result.h"
#include "runtime/main_queue.h"

namespace bv::platform::gtk {

template <class T>
struct PendingAnswer {
  std::promise<Result<T>> promise;
  bool answered = false;

  // Only the first answer counts (a dialog may signal again while it goes away).
  void answer(Result<T> result) {
    if (answered) return;
    answered = true;
    promise.set_value(std::move(result));
  }
};

template <class T>
using PendingRef = std::shared_ptr<PendingAnswer<T>>;

// Connects `handler` to the dialog's "response" signal with a reference to `pending` as its data;
// the reference goes with the dialog.
template <class T, class Handler>
void connect_response(gpointer dialog, Handler handler, PendingRef<T> pending) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(handler), new PendingRef<T>(std::move(pending)),
      [](gpointer data, GClosure*) { delete static_cast<PendingRef<T>*>(data); }, GConnectFlags(0));
}

// Runs `show` on the main thread through `main` and waits for the answer it leads to. When the
// queue drops `show` unrun at shutdown (or the dialog goes without answering), the wait ends with
// kMainThreadShutDown instead of lasting forever.
template <class T>
[[nodiscard]] Result<T> ask_on_main_thread(runtime::MainQueue& main,
                                           std::function<void(PendingRef<T>)> show) {
  auto pending = std::make_shared<PendingAnswer<T>>();
  std::future<Result<T>> answer = pending->promise.get_future();
  auto posted = main.post([pending, show = std::move(show)] { show(pending); });
  if (!posted) return std::unexpected(posted.error());
  // Only the queued closure, then the dialog, holds the promise now.
  pending.reset();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(runtime::kMainThreadShutDown);
  }
}

}  // namespace bv::platform::gtk
