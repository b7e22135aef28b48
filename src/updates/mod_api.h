#pragma once
// The website's mod API as the signed-in device: per-mod resource URLs, one DPoP-signed call
// with its single refresh-and-resend after a 401, and a release's manifest with its download
// ticket, checked to belong together. Shared by the install command and the background updates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "account/environment.h"
#include "account/updater_error.h"
#include "json/json.h"
#include "lumaret/manifest.h"
#include "net/http.h"
#include "net/url.h"

namespace bv::account {
class Account;
}

namespace bv::updates {

using account::UpdaterError;
using account::UpdaterResult;

// The download ticket: the archive URL and the release file it serves.
struct Download {
  std::string download_url;
  std::string file_id;
};

inline constexpr std::string_view kInvalidResponseText = "The server returned an invalid response.";
inline constexpr std::string_view kAccountRefusedText =
    "Your account cannot download mods right now.";
inline constexpr std::string_view kWrongManifestText =
    "The server returned an install manifest for a different mod or release.";
inline constexpr std::string_view kReleaseFileChangedText =
    "The release file changed. Start the install again.";
inline constexpr std::string_view kTicketMismatchText =
    "The download does not match the install manifest. Try again.";

// The HTTP client's cap on an answer; a manifest of a very large release stays far below it.
inline constexpr std::size_t kMaxApiAnswerBytes = net::kDefaultMaxBodyBytes;

// The URL of a per-mod resource: the base's path (a trailing empty segment dropped), then "api",
// "mods", the mod id and `extra`, each value exactly one segment: bytes outside printable ASCII
// and space " # % / < > ? \ ` { } are percent-escaped; a value of "." or ".." adds no segment.
[[nodiscard]] net::Url api_mod_url(const net::Url& base, std::string_view mod_id,
                                   const std::vector<std::string>& extra);

// The seconds of a 429's Retry-After value: optional "+" and decimal digits (leading zeros
// allowed) that fit 64 bits, blanks and tabs around; anything else (dates included) is none.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// Decoding a success body. JSON records by default; the manifest through the sync engine's reader.
template <class T>
struct ApiAnswer {
  static Result<T> decode(std::string_view body) {
    return json::read<T>(body, json::ReadOptions{kMaxApiAnswerBytes});
  }
};
template <>
struct ApiAnswer<lumaret::Manifest> {
  static Result<lumaret::Manifest> decode(std::string_view body) {
    return lumaret::parse_manifest(body);
  }
};

// One API call: a valid access token for `environment`, the request sent with send_authorized.
// 2xx: the body (then decoded by the caller's type). 401: one refresh (the token passed back as
// rejected) and one resend; a second 401 clears the session when it still holds the token just
// refused, and gives SignInNeeded, unless its DPoP challenge (WWW-Authenticate) names the error
// "invalid_dpop_proof" or "use_dpop_nonce": then it is Other "The server returned HTTP 401.". 403:
// AccountRefused with the answer's string `detail`, else kAccountRefusedText. 404: ModUnavailable.
// 429: RateLimited with Retry-After. Any other status: Other "The server returned HTTP {}.". A
// body over kMaxApiAnswerBytes, or not in the encoding it names, is an unreadable one and changes
// none of this (a 2xx is then Other kInvalidResponseText). At most two requests leave (send_dpop's
// resends apart).
[[nodiscard]] UpdaterResult<std::string> api_request_body(
    account::Account& account, account::Environment environment, std::string_view method,
    const net::Url& url, const std::optional<json::Value>& body = std::nullopt);

template <class T>
[[nodiscard]] UpdaterResult<T> api_request(account::Account& account,
                                           account::Environment environment,
                                           std::string_view method, const net::Url& url,
                                           const std::optional<json::Value>& body = std::nullopt) {
  auto answer = api_request_body(account, environment, method, url, body);
  if (!answer) return account::updater_fail(std::move(answer.error()));
  auto decoded = ApiAnswer<T>::decode(*answer);
  if (!decoded) {
    return account::updater_fail(UpdaterError::other(std::string(kInvalidResponseText)));
  }
  return std::move(*decoded);
}

struct Release {
  lumaret::Manifest manifest;
  std::string download_url;
};

// A failure of the mod API as the program's error value: its display text, and the code its
// kind gives (sign-in needed or rate-limited: unavailable; refused by the account: refused; the
// mod gone: not_found).
[[nodiscard]] Error to_error(const UpdaterError& error);

// The release's manifest (GET api/mods/{mod}/releases/{release}/manifest), checked to name the
// mod, the release and, when given, the file; then its download ticket (POST
// api/mods/{mod}/download?releaseId=...[&resume=true]), checked to serve the manifest's file.
[[nodiscard]] UpdaterResult<Release> fetch_release(
    account::Account& account, account::Environment environment, const net::Url& api_base,
    std::string_view mod_id, std::string_view release_id, std::optional<std::string_view> file_id,
    bool resume);

}  // namespace bv::updates

template <>
struct bv::json::Record<bv::updates::Download> {
  static constexpr std::string_view name = "Download";
  static constexpr auto fields =
      std::tuple{bv::json::field("downloadUrl", &bv::updates::Download::download_url),
                 bv::json::field("fileId", &bv::updates::Download::file_id)};
};
