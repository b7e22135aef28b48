/*
 * Stands in for the platform WebShell in tests. Each request that touches a view or window goes
 * through op(), which writes its log line and only then checks `failing`, so a failed request is
 * still logged. Queries answer from fixed values or from `views`, and the handler setters discard
 * what they are given, so no callback ever fires.
 */
#pragma once
// A web-view shell for tests: it records the requests it gets, one line each ("show main",
// "navigate site http://..."), and fails those named in `failing` with the given text.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/web_shell.h"

namespace bv::platform::testing {

class RecordingWebShell : public WebShell {
 public:
  std::vector<std::string> log;
  // Keyed by the request name written first in the log line (for example "navigate", "reveal",
  // "maximize"), not by label, so one entry fails that request for every view.
  std::map<std::string, std::string> failing;  // request name -> error text
  // Filled only by the test. create_child_view does not add to it, so a created child is not known
  // to has_view() unless the test adds its label.
  std::set<std::string> views;                 // labels that has_view() knows

  Result<void> op(std::string name, std::string_view label, std::string_view detail = {}) {
    std::string line = name + " " + std::string(label);
    if (!detail.empty()) line += " " + std::string(detail);
    log.push_back(std::move(line));
    if (auto it = failing.find(name); it != failing.end())
      return fail(it->second, ErrorCode::other);
    return {};
  }

  Result<void> create_window(const WindowSpec& spec) override { return op("window", spec.label); }
  Result<void> create_child_view(const ChildViewSpec& spec, ChildViewHandlers) override {
    return op("child", spec.label);
  }
  bool has_view(std::string_view label) const override {
    return views.contains(std::string(label));
  }
  std::string window_of(std::string_view) const override { return ""; }
  Result<void> reload(std::string_view label) override { return op("reload", label); }
  Result<void> navigate(std::string_view label, const std::string& url) override {
    return op("navigate", label, url);
  }
  Result<void> set_view_visible(std::string_view label, bool visible) override {
    // A single entry in `failing` can fail showing a view but not hiding it, since the two log
    // different names.
    return op(visible ? "reveal" : "conceal", label);
  }
  Result<void> close(std::string_view label) override { return op("close", label); }
  Result<void> show_window(std::string_view w) override { return op("show", w); }
  Result<void> hide_window(std::string_view w) override { return op("hide", w); }
  Result<void> unminimize_window(std::string_view w) override { return op("unminimize", w); }
  Result<void> focus_window(std::string_view w) override { return op("focus", w); }
  Result<void> minimize_window(std::string_view w) override { return op("minimize", w); }
  // Logged as "maximize" whether the window ends up maximized or not.
  Result<void> toggle_maximize_window(std::string_view w) override { return op("maximize", w); }
  // Both queries are constants and write no log line.
  Result<bool> is_window_maximized(std::string_view) override { return false; }
  Result<bool> is_window_visible(std::string_view) override { return true; }
  Result<void> start_dragging_window(std::string_view w) override { return op("drag", w); }
  Result<void> set_window_icon(std::string_view w, const std::vector<std::string>&) override {
    return op("icon", w);
  }
  void set_invoke_handler(InvokeHandler) override {}
  void set_f10_handler(std::function<void(const std::string&)>) override {}
  void set_window_destroyed_handler(std::function<void(const std::string&)>) override {}
  void set_process_ended_handler(
      std::function<void(const std::string&, const std::string&)>) override {}
};

}  // namespace bv::platform::testing
