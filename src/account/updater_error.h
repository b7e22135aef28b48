#pragma once
// The one error of every mod API call and of the account's DPoP-signed and token requests. Its
// kind decides what the caller does next; the display text is for people and diagnostic lines.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bv::account {

class UpdaterError {
 public:
  enum class Kind { SignInNeeded, AccountRefused, RateLimited, ModUnavailable, Other };

  static UpdaterError sign_in_needed() { return UpdaterError(Kind::SignInNeeded, {}); }
  // `detail` may be empty; the display text is then empty too.
  static UpdaterError account_refused(std::string detail) {
    return UpdaterError(Kind::AccountRefused, std::move(detail));
  }
  // The wait time in whole seconds, when the server named one.
  static UpdaterError rate_limited(std::optional<std::uint64_t> retry_after_seconds) {
    UpdaterError e(Kind::RateLimited, {});
    e.retry_after_ = retry_after_seconds;
    return e;
  }
  static UpdaterError mod_unavailable() { return UpdaterError(Kind::ModUnavailable, {}); }
  static UpdaterError other(std::string text) { return UpdaterError(Kind::Other, std::move(text)); }
  // The token endpoint refused the request's DPoP proof, not its grant (`code` is the OAuth
  // error that says so): Other, "The sign-in server refused a token request ({code}).". The
  // sign-in stays; the next use tries again.
  static UpdaterError proof_refused(std::string_view code) {
    UpdaterError e(Kind::Other,
                   "The sign-in server refused a token request (" + std::string(code) + ").");
    e.proof_refused_ = true;
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Only for RateLimited; none otherwise.
  [[nodiscard]] std::optional<std::uint64_t> retry_after() const { return retry_after_; }
  [[nodiscard]] std::string text() const;
  // Made by proof_refused: a refusal that is no verdict on the sign-in itself.
  [[nodiscard]] bool is_proof_refusal() const { return proof_refused_; }

  friend bool operator==(const UpdaterError&, const UpdaterError&) = default;

 private:
  UpdaterError(Kind kind, std::string carried) : kind_(kind), carried_(std::move(carried)) {}

  Kind kind_;
  std::string carried_;  // AccountRefused and Other
  std::optional<std::uint64_t> retry_after_;
  bool proof_refused_ = false;
};

template <class T>
using UpdaterResult = std::expected<T, UpdaterError>;

inline std::unexpected<UpdaterError> updater_fail(UpdaterError error) {
  return std::unexpected<UpdaterError>(std::move(error));
}

inline constexpr const char* kSignInNeededText = "Sign in again to keep mods up to date.";
inline constexpr const char* kRateLimitedText = "Too many downloads right now. Retrying later.";
inline constexpr const char* kModUnavailableText = "The mod is no longer available.";

}  // namespace bv::account
