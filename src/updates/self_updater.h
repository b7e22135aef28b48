#pragma once
// The self-updater: asks the release endpoint for a newer version of the program and downloads
// it, verified against the release signing key before a single byte leaves memory.
//
// The endpoint answers 204 when there is no newer release, or 200 with
//   {"version": "1.5.0", "url": "https://...", "signature": "<minisign signature file>"}
// and anything else is an error. A release counts only when its version is strictly greater than
// the running program's, so a signed older build can never be installed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"
#include "net/http.h"
#include "runtime/clock.h"
#include "updates/version.h"

namespace bv::updates {

struct ReleaseDescription {
  std::string version;
  std::string url;
  std::string signature;
};

struct SelfUpdaterSettings {
  std::string endpoint;         // the release endpoint's URL
  std::string current_version;  // the running program's version
  std::string public_key;       // the release signing key (minisign); empty: none configured
  // The platform name the endpoint is asked for ("linux-x86_64"); the signature must state it.
  std::string platform;
  // The check request, from connecting to its last byte.
  std::chrono::milliseconds check_timeout{30000};
  // The whole download, on the injected clock; past it the download is abandoned.
  runtime::Duration download_limit = std::chrono::seconds(1800);
  std::size_t max_download_bytes = 512u * 1024 * 1024;
};

inline constexpr std::size_t kMaxReleaseDescriptionBytes = 64 * 1024;

// The failure of every check of a build made without a release signing key.
inline constexpr std::string_view kNoSigningKeyText =
    "no release signing key is built into this program";

// Reads the release endpoint's answer: none when it offers no version newer than `current`.
// Fails with "the release description is not valid: ..." when the body is not a description of
// at most kMaxReleaseDescriptionBytes, its version does not parse, or (for a newer version) its
// download URL is not an https URL.
[[nodiscard]] Result<std::optional<ReleaseDescription>> read_release_description(
    std::string_view body, const Version& current);

// The trusted comment a release's signature must carry: "version:<version> platform:<platform>",
// so that a signed build of one version for another platform cannot take this one's place.
[[nodiscard]] std::string trusted_comment(std::string_view version, std::string_view platform_name);

// The release endpoint below `api_origin` ("https://api.example" or with a final "/") for the
// platform name of this build ("linux-x86_64").
[[nodiscard]] std::string release_endpoint(std::string_view api_origin,
                                           std::string_view platform_name);

class SelfUpdater {
 public:
  SelfUpdater(SelfUpdaterSettings settings, std::shared_ptr<const net::HttpClient> client,
              std::shared_ptr<runtime::Clock> clock);

  // The newer release, none when the endpoint has none or offers a version that is not newer,
  // or the error. Fails before any request when no valid signing key is configured.
  [[nodiscard]] Result<std::optional<ReleaseDescription>> check() const;

  // Downloads `release` and returns its bytes once the signature over them verifies, its
  // trusted comment is exactly "version:<release.version> platform:<settings.platform>", and the
  // bytes are a program for this machine. A build signed for another platform (or one whose
  // comment names none) never gets further.
  [[nodiscard]] Result<std::string> download(const ReleaseDescription& release) const;

 private:
  SelfUpdaterSettings settings_;
  std::shared_ptr<const net::HttpClient> client_;
  std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace bv::updates

// The release description as JSON, for reading it and writing it back.
template <>
struct bv::json::Record<bv::updates::ReleaseDescription> {
  static constexpr std::string_view name = "ReleaseDescription";
  static constexpr auto fields =
      std::tuple{bv::json::field("version", &bv::updates::ReleaseDescription::version),
                 bv::json::field("url", &bv::updates::ReleaseDescription::url),
                 bv::json::field("signature", &bv::updates::ReleaseDescription::signature)};
};
