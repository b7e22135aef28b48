/*
 * Gives each fixed kind its constant text; AccountRefused and Other return the carried text, which
 * may be empty.
 */
#include "account/updater_error.h"

namespace bv::account {

std::string UpdaterError::text() const {
  switch (kind_) {
    case Kind::SignInNeeded:
      return kSignInNeededText;
    case Kind::RateLimited:
      return kRateLimitedText;
    case Kind::ModUnavailable:
      return kModUnavailableText;
    case Kind::AccountRefused:
    case Kind::Other:
      break;
  }
  return carried_;
}

}  // namespace bv::account
