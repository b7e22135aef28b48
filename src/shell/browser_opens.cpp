/*
 * Bounds browser opens per website view with two independent sliding windows of timestamps, one
 * for links and one for sign-ins. Each allow_ call first tries take on its own window. On refusal
 * it calls refuse, which counts the drop and returns the accumulated count at most once per
 * kReportEvery; only then is a line written.
 */
#include "shell/browser_opens.h"

#include <utility>

#include "base/diag.h"

namespace bv::shell {
namespace {

constexpr auto span_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(BrowserOpens::kOpenSpan).count();
}

}  // namespace

// Entries at least kOpenSpan old expire. With 3 per 10 s, opens at 0, 1 and 2 s make an open at 9
// s fail, but one at 10 s passes once the 0 s entry is gone.
bool BrowserOpens::Span::take(runtime::TimePoint now) {
  while (!recent_.empty() && now - recent_.front() >= kOpenSpan) recent_.pop_front();
  if (recent_.size() >= static_cast<std::size_t>(kOpensPerSpan)) return false;
  recent_.push_back(now);
  return true;
}

std::optional<std::uint64_t> BrowserOpens::Span::refuse(runtime::TimePoint now) {
  ++dropped_;
  // The first refusal always reports, because reported_ starts empty. The returned count includes
  // the current refusal, and the count then restarts at zero.
  if (reported_ && now - *reported_ < kReportEvery) return std::nullopt;
  reported_ = now;
  return std::exchange(dropped_, 0);
}

bool BrowserOpens::allow_link(const std::string& label, std::uint64_t gesture,
                              runtime::TimePoint now) {
  // A zero or repeated gesture is refused before take, so it uses no slot. last_gesture_ changes
  // only on success, so a gesture refused by the window may try again.
  if (gesture != 0 && gesture != last_gesture_ && links_.take(now)) {
    last_gesture_ = gesture;
    return true;
  }
  if (auto dropped = links_.refuse(now)) {
    bv::diag("Dropped {} request(s) of {} to open a window: one per click, at most {} in {} s.",
             *dropped, label, kOpensPerSpan, span_seconds());
  }
  return false;
}

bool BrowserOpens::allow_sign_in(const std::string& label, runtime::TimePoint now) {
  if (sign_ins_.take(now)) return true;
  if (auto dropped = sign_ins_.refuse(now)) {
    bv::diag("Dropped {} sign-in request(s) of {}: at most {} in {} s.", *dropped, label,
             kOpensPerSpan, span_seconds());
  }
  return false;
}

}  // namespace bv::shell
