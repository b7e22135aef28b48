/*
 * Forwards each WebShell call to the wrapped shell after checking the calling thread. Every method
 * takes the same two steps: BV_CHECKED runs thread_.check with the method's name, then the call
 * goes to inner_ with by-value arguments moved, and any result comes back unchanged. The check
 * comes first, so a call from the wrong thread is caught before the inner shell sees it.
 */
#include "platform/thread_checked_web_shell.h"

namespace bv::platform {

// Stringizes the name into "WebShell::<name>", the text the check reports, as in the death test's
// "WebShell::show_window". The expansion carries its own semicolon, so uses add none, and the
// macro is undefined at the end so it does not stay defined past this file.
#define BV_CHECKED(name) thread_.check("WebShell::" #name);

Result<void> ThreadCheckedWebShell::create_window(const WindowSpec& spec) {
  BV_CHECKED(create_window)
  return inner_->create_window(spec);
}
Result<void> ThreadCheckedWebShell::create_child_view(const ChildViewSpec& spec,
                                                      ChildViewHandlers handlers) {
  // The handlers are moved into the inner shell; the wrapper keeps no copy, so only the inner
  // shell can call them.
  BV_CHECKED(create_child_view)
  return inner_->create_child_view(spec, std::move(handlers));
}
bool ThreadCheckedWebShell::has_view(std::string_view label) const {
  // Const methods are checked too: reading the shell's views from another thread is caught like
  // any change.
  BV_CHECKED(has_view)
  return inner_->has_view(label);
}
std::string ThreadCheckedWebShell::window_of(std::string_view label) const {
  BV_CHECKED(window_of)
  return inner_->window_of(label);
}
Result<void> ThreadCheckedWebShell::navigate(std::string_view label, const std::string& url) {
  BV_CHECKED(navigate)
  return inner_->navigate(label, url);
}
Result<void> ThreadCheckedWebShell::reload(std::string_view label) {
  BV_CHECKED(reload)
  return inner_->reload(label);
}
Result<void> ThreadCheckedWebShell::set_view_visible(std::string_view label, bool visible) {
  BV_CHECKED(set_view_visible)
  return inner_->set_view_visible(label, visible);
}
Result<void> ThreadCheckedWebShell::close(std::string_view label) {
  BV_CHECKED(close)
  return inner_->close(label);
}
Result<void> ThreadCheckedWebShell::show_window(std::string_view window) {
  BV_CHECKED(show_window)
  return inner_->show_window(window);
}
Result<void> ThreadCheckedWebShell::hide_window(std::string_view window) {
  BV_CHECKED(hide_window)
  return inner_->hide_window(window);
}
Result<void> ThreadCheckedWebShell::unminimize_window(std::string_view window) {
  BV_CHECKED(unminimize_window)
  return inner_->unminimize_window(window);
}
Result<void> ThreadCheckedWebShell::focus_window(std::string_view window) {
  BV_CHECKED(focus_window)
  return inner_->focus_window(window);
}
Result<void> ThreadCheckedWebShell::minimize_window(std::string_view window) {
  BV_CHECKED(minimize_window)
  return inner_->minimize_window(window);
}
Result<void> ThreadCheckedWebShell::toggle_maximize_window(std::string_view window) {
  BV_CHECKED(toggle_maximize_window)
  return inner_->toggle_maximize_window(window);
}
Result<bool> ThreadCheckedWebShell::is_window_maximized(std::string_view window) {
  BV_CHECKED(is_window_maximized)
  return inner_->is_window_maximized(window);
}
Result<bool> ThreadCheckedWebShell::is_window_visible(std::string_view window) {
  BV_CHECKED(is_window_visible)
  return inner_->is_window_visible(window);
}
Result<void> ThreadCheckedWebShell::start_dragging_window(std::string_view window) {
  BV_CHECKED(start_dragging_window)
  return inner_->start_dragging_window(window);
}
Result<void> ThreadCheckedWebShell::set_window_icon(std::string_view window,
                                                    const std::vector<std::string>& png_paths) {
  BV_CHECKED(set_window_icon)
  return inner_->set_window_icon(window, png_paths);
}
void ThreadCheckedWebShell::evaluate_script(std::string_view label, const std::string& script,
                                            std::function<void(Result<std::string>)> done) {
  // This override is what lets the wrapped shell's evaluate_script run. Without it, the WebShell
  // default would answer that scripts cannot be run, whatever the inner shell supports.
  BV_CHECKED(evaluate_script)
  inner_->evaluate_script(label, script, std::move(done));
}
void ThreadCheckedWebShell::set_invoke_handler(InvokeHandler handler) {
  // Only setting the handler is checked here. When and on which thread the handler and its Reply
  // are later called is left to the inner shell.
  BV_CHECKED(set_invoke_handler)
  inner_->set_invoke_handler(std::move(handler));
}
void ThreadCheckedWebShell::set_f10_handler(std::function<void(const std::string& label)> h) {
  BV_CHECKED(set_f10_handler)
  inner_->set_f10_handler(std::move(h));
}
void ThreadCheckedWebShell::set_window_destroyed_handler(
    std::function<void(const std::string& label)> h) {
  BV_CHECKED(set_window_destroyed_handler)
  inner_->set_window_destroyed_handler(std::move(h));
}
void ThreadCheckedWebShell::set_process_ended_handler(
    std::function<void(const std::string& label, const std::string& reason)> h) {
  BV_CHECKED(set_process_ended_handler)
  inner_->set_process_ended_handler(std::move(h));
}

#undef BV_CHECKED

}  // namespace bv::platform
