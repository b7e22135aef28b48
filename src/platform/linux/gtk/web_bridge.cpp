#include "platform/linux/gtk/web_bridge.h"

#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "json/json.h"
#include "platform/linux/gtk/gobject_ptr.h"
#include "platform/linux/gtk/gtk_web_shell.h"

namespace bv::platform::gtk {
namespace {

struct JsText {
  std::string text;
  bool over = false;  // longer than the cap it was read with
};

// A string property, judged by its length before it is copied. A text of at most `cap` UTF-16
// code units is read whole, by its length: a NUL inside it stays part of it (a command name
// holding one must not pass for the name before it). A longer one is copied only as its first
// cap + 1 units, so that what the page sent costs nothing here however long it is. `over` tells
// whether the text has more than `cap` units or, read, more than `cap` bytes. Nullopt when the
// property is missing or not a string.
std::optional<JsText> js_string_property(JSCValue* object, const char* name, std::size_t cap) {
  GObjectPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  if (!v || !jsc_value_is_string(v.get())) return std::nullopt;
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(v.get(), "length"));
  if (!length || !jsc_value_is_number(length.get())) return std::nullopt;
  JsText out;
  out.over = jsc_value_to_double(length.get()) > static_cast<double>(cap);
  GObjectPtr<JSCValue> cut;
  if (out.over) {
    cut.reset(jsc_value_object_invoke_method(v.get(), "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                             static_cast<gint>(cap + 1), G_TYPE_NONE));
    if (!cut || !jsc_value_is_string(cut.get())) return std::nullopt;
  }
  GBytesPtr bytes(jsc_value_to_string_as_bytes(cut ? cut.get() : v.get()));
  gsize size = 0;
  const auto* data =
      bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  if (data) out.text.assign(data, size);
  out.over = out.over || out.text.size() > cap;
  return out;
}

bool js_bool_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> v(jsc_value_object_get_property(object, name));
  return v && jsc_value_is_boolean(v.get()) && jsc_value_to_boolean(v.get());
}

// The origin a frame reports for itself. WebKit gives custom schemes such as ours an opaque
// ("null") origin; a frame of the own scheme is an own page only because no other context can
// load that scheme, and own pages allow no frames (frame-src 'none'). `href` may be only the start
// of the frame's address: its prefix decides.
std::string frame_origin(const std::string& reported, const std::string& href) {
  if (reported != "null" && !reported.empty()) return reported;
  std::string own_prefix = std::string(kOwnOrigin) + "/";
  if (href.rfind(own_prefix, 0) == 0) return std::string(kOwnOrigin);
  return "null";
}

// Runs `task` on the main thread through the program's one main-thread queue (so that it keeps its
// place among everything else posted there), unless the shell has shut down by the time it runs.
bool post_to_main(runtime::MainQueue& queue, const std::shared_ptr<std::atomic<bool>>& alive,
                  std::function<void()> task) {
  if (!alive->load()) return false;
  return queue
      .post([alive, task = std::move(task)] {
        if (alive->load()) task();
      })
      .has_value();
}

}  // namespace

Result<Invocation> read_bridge_message(JSCValue* message) {
  auto malformed = [] { return fail("malformed bridge message", ErrorCode::invalid_input); };
  if (!jsc_value_is_object(message)) return malformed();
  auto reported = js_string_property(message, "origin", 4096);
  // A longer address is read as its start only, which is all that frame_origin looks at: a long
  // address never makes a call fail.
  auto href = js_string_property(message, "href", kMaxBridgeAddress);
  auto command = js_string_property(message, "cmd", kMaxCommandName);
  auto payload = js_string_property(message, "payload", kMaxCommandArguments);
  if (!reported || !href || !command || !payload || reported->over) return malformed();
  Invocation call;
  // An over-long name goes on as its first bytes and "…": the routing refuses it as a name that
  // no command has, quoting no more than that.
  call.command =
      command->over ? utf8_truncate(command->text, kMaxCommandName) : std::move(command->text);
  call.arguments_too_long = payload->over;
  if (!payload->over) call.payload = std::move(payload->text);
  call.bytes_payload = js_bool_property(message, "bytes");
  // The relay sends well-formed text only; anything else did not come from it.
  if (!utf8_valid(call.command) || !utf8_valid(call.payload)) return malformed();
  call.origin = frame_origin(reported->text, href->text);
  return call;
}

// The reply value is made in the JavaScript context of the message itself. WebKit serialises a
// reply with the context of the value it is given and expects it to be the context that it
// delivered the message in (the one it keeps for script messages on the main thread). A value
// of a context of our own brings a second JavaScript virtual machine onto the main thread, and
// the two corrupted the allocator's memory: the program trapped in it within minutes (a page
// polling twice a second was enough) and at once under a burst of calls. The context is held
// until the reply is sent and released on the main thread, where its virtual machine lives.
Reply make_bridge_reply(runtime::MainQueue& queue, std::shared_ptr<std::atomic<bool>> alive,
                        JSCValue* message, WebKitScriptMessageReply* reply) {
  struct Pending {
    ScriptReplyPtr reply;
    GObjectPtr<JSCContext> context;
  };
  struct State {
    runtime::MainQueue* queue;
    std::shared_ptr<std::atomic<bool>> alive;
    std::unique_ptr<Pending> pending;  // taken by the one send that wins `done`
    std::atomic<bool> done{false};
    void send(std::string text) {
      if (done.exchange(true)) return;
      // Handed over raw: the reply and its context are released on the main thread only.
      // Once the shell has shut down nothing runs there any more, and they are left to WebKit.
      Pending* p = pending.release();
      post_to_main(*queue, alive, [p, text = std::move(text)] {
        std::unique_ptr<Pending> owned(p);
        GObjectPtr<JSCValue> value(jsc_value_new_string(owned->context.get(), text.c_str()));
        webkit_script_message_reply_return_value(owned->reply.get(), value.get());
      });
    }
    ~State() { send(R"({"ok":false,"error":"the command ended without an answer"})"); }
  };
  auto state = std::make_shared<State>();
  state->queue = &queue;
  state->alive = std::move(alive);
  state->pending =
      std::make_unique<Pending>(Pending{ScriptReplyPtr(webkit_script_message_reply_ref(reply)),
                                        ref_object(jsc_value_get_context(message))});
  return [state](Result<std::string> result) {
    if (result) {
      std::string value = result->empty() ? "null" : *result;
      state->send("{\"ok\":true,\"value\":" + value + "}");
    } else {
      std::string text = "{\"ok\":false,\"error\":";
      json::write_string(text, result.error().text);
      state->send(text + "}");
    }
  };
}

}  // namespace bv::platform::gtk
