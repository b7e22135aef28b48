#pragma once
// The platform's message dialog with two answers.
#include <functional>
#include <string>

#include "base/result.h"

namespace bv::platform {

struct ConfirmRequest {
  std::string title;
  std::string message;
  std::string accept_label;   // the button that accepts
  std::string decline_label;  // the button that declines
};

// Shows an information dialog with the request's title, message and two buttons, and waits, with
// no time limit, for the user's answer: true only when the accepting button was chosen (closing
// the dialog declines). Called on a blocking thread, never on the main thread; the main thread
// stays free to serve everything else while the dialog is open.
using ConfirmDialog = std::function<Result<bool>(const ConfirmRequest& request)>;

}  // namespace bv::platform
