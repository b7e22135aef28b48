#pragma once
// What a website web view may start the default browser for. Each request would open a browser
// window, so each kind has a bound, kept per website web view (one connection):
//   * a link the page asks to open in a new window: one per user gesture (a click, a key press),
//     and at most kOpensPerSpan in any kOpenSpan, so a page calling window.open in a loop after
//     one click gets one browser window;
//   * the website's sign-in request: the program's own hand-off, so it needs no gesture (a page
//     may ask after an await, or on load), but it too opens at most kOpensPerSpan in kOpenSpan.
// What a bound refuses is dropped and counted; one line on standard error reports the count, at
// most once a minute for each kind. Used on the main thread only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "runtime/clock.h"

namespace bv::shell {

class BrowserOpens {
 public:
  static constexpr int kOpensPerSpan = 3;
  static constexpr runtime::Duration kOpenSpan = std::chrono::seconds(10);
  static constexpr runtime::Duration kReportEvery = std::chrono::minutes(1);

  // A new window of `gesture` (0: asked for without one) may open now.
  [[nodiscard]] bool allow_link(const std::string& label, std::uint64_t gesture,
                                runtime::TimePoint now);
  // A sign-in request may go to the browser now.
  [[nodiscard]] bool allow_sign_in(const std::string& label, runtime::TimePoint now);

 private:
  // The opens of the last kOpenSpan of one kind, and its refusals since their last report.
  class Span {
   public:
    // True, and counted, when one more open fits.
    bool take(runtime::TimePoint now);
    // Counts a refusal; the count to report when a report is due (the count starts again).
    std::optional<std::uint64_t> refuse(runtime::TimePoint now);

   private:
    std::deque<runtime::TimePoint> recent_;
    std::uint64_t dropped_ = 0;
    std::optional<runtime::TimePoint> reported_;
  };

  std::uint64_t last_gesture_ = 0;
  Span links_;
  Span sign_ins_;
};

}  // namespace bv::shell
