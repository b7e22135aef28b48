#pragma once
// The native end of the invoke bridge: reading one message of the relay (bridge_scripts.h) into an
// invocation, and the reply that settles the page's promise from any thread.
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

#include "base/result.h"
#include "platform/web_shell.h"
#include "runtime/main_queue.h"

namespace bv::platform::gtk {

// The call that a relay message makes (its `label` left for the caller), or the refusal to answer
// it with. A command name or arguments over their limits (kMaxCommandName,
// kMaxCommandArguments) are judged by their length and never copied whole: the name arrives cut
// and marked, the arguments as `arguments_too_long`, for the routing to refuse.
[[nodiscard]] Result<Invocation> read_bridge_message(JSCValue* message);

// The reply to one message. Answered from any thread, it reaches WebKit on the main thread
// through `queue` while `alive` holds; unanswered, it rejects the promise when its last copy goes.
[[nodiscard]] Reply make_bridge_reply(runtime::MainQueue& queue,
                                      std::shared_ptr<std::atomic<bool>> alive, JSCValue* message,
                                      WebKitScriptMessageReply* reply);

}  // namespace bv::platform::gtk
