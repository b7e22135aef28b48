/*
 * Asks a release endpoint whether a newer build exists, and downloads it into memory. The download
 * is handed back only after a minisign signature check, an exact trusted-comment match and a
 * program-format check all pass. check() sends one GET, and read_release_description turns its
 * body into a description, none, or an error. download() fetches the description's URL into a
 * string. Both methods first parse the configured public key, so a build without a usable key
 * fails before any request is made. The download's time limit is enforced on the injected clock.
 */
#include "updates/self_updater.h"

#include <fmt/format.h>

#include "json/json.h"
#include "net/url.h"
#include "platform/program.h"
#include "updates/minisign.h"
#include "updates/version.h"

namespace bv::updates {
namespace {

// Shared by the check and the download requests; together with https_redirects_only it bounds
// where either request can be led.
constexpr int kMaxRedirects = 10;

// An empty key text fails with code unavailable and kNoSigningKeyText instead of a parse error, so
// a keyless build is told apart from a malformed key.
Result<minisign::PublicKey> signing_key(const std::string& text) {
  if (text.empty()) {
    return fail(std::string(kNoSigningKeyText), ErrorCode::unavailable);
  }
  return minisign::parse_public_key(text);
}

}  // namespace

std::string trusted_comment(std::string_view version, std::string_view platform_name) {
  return "version:" + std::string(version) + " platform:" + std::string(platform_name);
}

std::string release_endpoint(std::string_view api_origin, std::string_view platform_name) {
  std::string url(api_origin);
  if (!url.ends_with('/')) url += '/';
  return url + "api/desktop/releases/latest?platform=" + std::string(platform_name);
}

Result<std::optional<ReleaseDescription>> read_release_description(std::string_view body,
                                                                   const Version& current) {
  auto release = json::read<ReleaseDescription>(
      body, json::ReadOptions{.max_bytes = kMaxReleaseDescriptionBytes});
  if (!release) {
    return fail("the release description is not valid: " + release.error().text,
                ErrorCode::invalid_input);
  }
  auto offered = parse_version(release->version);
  if (!offered) {
    return fail("the release description is not valid: " + offered.error().text,
                ErrorCode::invalid_input);
  }
  // A version that is not strictly newer ends here as none, before the URL is looked at, so an
  // older or equal release with a bad URL is not an error. A pre-release such as 1.0.0-rc.1
  // compares below 1.0.0.
  if (compare_versions(*offered, current) <= 0) return std::nullopt;
  auto url = net::Url::parse(release->url);
  // An unparseable URL and a non-https one get the same message.
  if (!url || url->scheme() != "https") {
    return fail("the release description is not valid: the download URL is not an https URL",
                ErrorCode::invalid_input);
  }
  return std::optional<ReleaseDescription>(std::move(*release));
}

SelfUpdater::SelfUpdater(SelfUpdaterSettings settings,
                         std::shared_ptr<const net::HttpClient> client,
                         std::shared_ptr<runtime::Clock> clock)
    : settings_(std::move(settings)), client_(std::move(client)), clock_(std::move(clock)) {}

Result<std::optional<ReleaseDescription>> SelfUpdater::check() const {
  // Nothing is asked of the network unless what it answers could be verified.
  if (auto key = signing_key(settings_.public_key); !key) return std::unexpected(key.error());
  // Parsed after the key check, so a missing key is reported even when the current version is
  // malformed.
  auto current = parse_version(settings_.current_version);
  if (!current) return std::unexpected(current.error());

  net::HttpRequest request;
  request.url = settings_.endpoint;
  request.timeout = settings_.check_timeout;
  request.max_redirects = kMaxRedirects;
  request.https_redirects_only = true;
  request.max_body_bytes = kMaxReleaseDescriptionBytes;
  request.headers.add("Accept", "application/json");
  auto response = client_->send(request);
  if (!response) return std::unexpected(response.error());
  // 204 means there is no release, and it is answered with none rather than an error.
  if (response->status == 204) return std::nullopt;
  if (response->status != 200) {
    return fail(fmt::format("the release endpoint answered HTTP {}", response->status),
                ErrorCode::refused);
  }
  return read_release_description(response->body, *current);
}

Result<std::string> SelfUpdater::download(const ReleaseDescription& release) const {
  auto key = signing_key(settings_.public_key);
  if (!key) return std::unexpected(key.error());

  // The deadline is fixed once, before sending, and the body sink compares each clock reading
  // against it.
  const runtime::TimePoint deadline = clock_->now() + settings_.download_limit;
  bool past_deadline = false;
  std::string bytes;
  net::HttpRequest request;
  request.url = release.url;
  // The clock's limit decides; the client's own limit only backs it up when no byte arrives.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.download_limit);
  request.max_redirects = kMaxRedirects;
  request.https_redirects_only = true;
  request.max_body_bytes = settings_.max_download_bytes;
  // Runs for each received piece. Returning false stops the transfer, and past_deadline records
  // that this sink, not the network, stopped it. Each piece reads the clock once, so a test clock
  // that moves on every reading decides exactly which piece ends the download.
  request.body_sink = [&](std::string_view piece) {
    if (clock_->now() >= deadline) {
      past_deadline = true;
      return false;
    }
    bytes.append(piece);
    return true;
  };
  auto response = client_->send(request);
  const auto limit_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(settings_.download_limit).count();
  // A failed send that finishes after the deadline is also reported as a timeout, because the
  // client's own timeout equals the same limit. A failure before the deadline keeps the client's
  // error.
  if (past_deadline || (!response && clock_->now() >= deadline)) {
    return fail(fmt::format("the download took longer than {} s", limit_seconds),
                ErrorCode::timed_out);
  }
  if (!response) return std::unexpected(response.error().context("the download failed"));
  if (response->status != 200) {
    return fail(fmt::format("the download answered HTTP {}", response->status), ErrorCode::refused);
  }

  // Verification runs only once the whole body is in memory and the status was 200, and it reuses
  // the key parsed at the top.
  auto comment = minisign::verify(*key, release.signature, bytes);
  if (!comment) return std::unexpected(comment.error().context("the download was refused"));
  // This is exact string equality, so extra words, another order or a missing platform are all
  // refused. For example, release 9.9.9 on linux-x86_64 needs "version:9.9.9
  // platform:linux-x86_64".
  if (*comment != trusted_comment(release.version, settings_.platform)) {
    return fail("the download was refused: its signature does not state version " +
                    release.version + " for " + settings_.platform,
                ErrorCode::refused);
  }
  // The last gate: signed bytes that are not a program for this machine, such as a script or
  // another processor's build, are refused.
  if (auto fit = platform::check_program_bytes(bytes); !fit) {
    return std::unexpected(fit.error().context("the download was refused"));
  }
  return bytes;
}

}  // namespace bv::updates
