/*
 * Opens or closes the developer window from any thread but the main one by posting the toggle to
 * the main thread and blocking on its result. A shared promise joins the two threads; either the
 * toggle's result or the failure to post ends up as one line on standard error.
 */
#include "shell/dev_window.h"

#include <future>
#include <memory>

#include "base/diag.h"

namespace bv::shell {

platform::WindowSpec dev_window_spec() {
  platform::WindowSpec spec;
  spec.label = std::string(kDevLabel);
  spec.title = "Website connection - Brivano Vesk";
  spec.page = "/dev.html";
  spec.width = 440;
  spec.height = 200;
  spec.decorated = true;
  spec.visible = true;
  return spec;
}

// Closing returns the close result as is; the creation hook runs only after a window was actually
// made.
Result<void> toggle_dev_window_now(platform::WebShell& web, const DevWindowCreated& created) {
  if (web.has_view(kDevLabel)) return web.close(kDevLabel);
  if (auto made = web.create_window(dev_window_spec()); !made) return made;
  if (created) created(web, kDevLabel);
  return {};
}

void toggle_dev_window(const WithWebShell& with_web, const DevWindowCreated& created) {
  // The promise is kept by the posted closure; a closure dropped unrun (the program is closing)
  // breaks it, which ends the wait too.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto outcome = done->get_future();
  const bool posted = with_web([created, done](platform::WebShell& web) {
    done->set_value(toggle_dev_window_now(web, created));
  });
  // Dropping the local reference leaves the closure as the promise's only owner, so a closure
  // destroyed unrun breaks the promise and `get` throws instead of blocking for ever.
  done.reset();
  // This text stays when the post failed or the promise was broken.
  Result<void> result = fail("the program is closing", ErrorCode::unavailable);
  if (posted) {
    try {
      result = outcome.get();
    } catch (const std::future_error&) {
    }
  }
  if (!result) {
    bv::diag("Could not toggle the connection window: {}", result.error().text);
  }
}

}  // namespace bv::shell
