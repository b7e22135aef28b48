/*
 * Calls the website's mod API as the signed-in account. api_mod_url builds per-mod URLs from
 * escaped segments. api_request_body gets an access token, sends the request through
 * send_authorized and turns each HTTP status into an UpdaterError, refreshing the token once after
 * a 401. fetch_release makes two calls in order, the manifest and then the download ticket, and
 * checks that they agree. to_error and parse_retry_after convert failures and 429 delays for
 * callers.
 */
#include "updates/mod_api.h"

#include "account/access_token.h"
#include "account/account.h"
#include "account/dpop_request.h"
#include "base/diag.h"
#include "net/form_urlencoded.h"
#include "updates/status.h"

namespace bv::updates {

using account::updater_fail;

namespace {

// Example: "bad id" becomes "bad%20id", "a/b" becomes "a%2Fb" and "%" becomes "%25". A byte such
// as 0xC3 becomes "%C3". Dots are not escaped, which is why append skips "." and "..".
std::string encode_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    const bool escape = b < 0x21 || b > 0x7E || c == '"' || c == '#' || c == '%' || c == '/' ||
                        c == '<' || c == '>' || c == '?' || c == '\\' || c == '`' || c == '{' ||
                        c == '}';
    if (escape) {
      out += '%';
      // The high nibble is written first, then the low nibble, both from kHex.
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Error to_error(const UpdaterError& error) {
  // Kind Other keeps code other. The install test relies on ModUnavailable reaching the caller as
  // not_found.
  ErrorCode code = ErrorCode::other;
  switch (error.kind()) {
    case UpdaterError::Kind::SignInNeeded:
    case UpdaterError::Kind::RateLimited:
      code = ErrorCode::unavailable;
      break;
    case UpdaterError::Kind::AccountRefused:
      code = ErrorCode::refused;
      break;
    case UpdaterError::Kind::ModUnavailable:
      code = ErrorCode::not_found;
      break;
    case UpdaterError::Kind::Other:
      break;
  }
  return Error{error.text(), 0, code};
}

net::Url api_mod_url(const net::Url& base, std::string_view mod_id,
                     const std::vector<std::string>& extra) {
  std::vector<std::string> segments = base.path_segments();
  // For a base ending in "/", such as "/x/", the segments are {"x",""}. Dropping the empty one
  // gives "/x/api/mods/..." rather than "/x//api/...".
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  auto append = [&](std::string_view value) {
    // Skipping these keeps a value of "." or ".." from collapsing or removing a segment when the
    // URL text is parsed.
    if (value == "." || value == "..") return;
    segments.push_back(encode_segment(value));
  };
  append("api");
  append("mods");
  append(mod_id);
  for (const std::string& value : extra) append(value);

  // Every segment is already escaped so that the parser keeps it as one segment as it stands
  // (no "." or ".." remains, and "%2E" cannot arise since "%" itself is escaped).
  std::string text = base.scheme() + "://" + base.host();
  for (const std::string& segment : segments) text += "/" + segment;
  if (segments.empty()) text += "/";
  if (base.query()) text += "?" + *base.query();
  auto url = net::Url::parse(text);
  return url ? std::move(*url) : base;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Any control character other than tab, or any byte outside ASCII, rejects the whole value
    // before trimming.
    if (c != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  // Example: " +0120\t" is trimmed to "+0120", loses its "+" and yields 120.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would pass UINT64_MAX: "18446744073709551615" fits, and one more digit
    // returns none.
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

UpdaterResult<std::string> api_request_body(account::Account& account,
                                            account::Environment environment,
                                            std::string_view method, const net::Url& url,
                                            const std::optional<json::Value>& body) {
  // The token is fetched once up front, and a failure is passed on unchanged.
  auto token = account::access_token(account, environment);
  if (!token) return updater_fail(std::move(token.error()));

  // The loop runs at most twice: once as sent and once after the single refresh on a 401.
  for (bool retried = false;;) {
    auto response = account::send_authorized(account, method, url, *token, body);
    if (!response) return updater_fail(std::move(response.error()));
    const int status = response->status;

    if (status >= 200 && status <= 299) {
      if (response->body_unreadable) {
        return updater_fail(UpdaterError::other(std::string(kInvalidResponseText)));
      }
      return std::move(response->body);
    }
    // The rejected token is handed back so that access_token gets a fresh one rather than
    // returning the same token.
    if (status == 401 && !retried) {
      retried = true;
      auto fresh = account::access_token(account, environment, *token);
      if (!fresh) return updater_fail(std::move(fresh.error()));
      token = std::move(fresh);
      continue;
    }
    if (status == 401) {
      // A refused proof is no verdict on the sign-in: the next call tries again with a new one.
      // Any other second refusal, one without a challenge included, ends the sign-in; so does one
      // whose body cannot be read (over the cap, or not in the encoding it names), judged like any
      // other by its status and its challenge.
      if (account::is_proof_error(account::dpop_challenge_error(*response))) {
        return updater_fail(UpdaterError::other("The server returned HTTP 401."));
      }
      // Only the sign-in whose token was just refused ends here: a session that has meanwhile
      // moved to another environment or to a newer sign-in is left alone.
      bv::MutexLock lock(account.session_mutex);
      account::Session& session = account.session;
      if (session.environment == environment && session.access_token &&
          session.access_token->token == *token) {
        if (auto cleared = account::clear_session(account.app_id(), session, environment,
                                                  account.credentials());
            !cleared) {
          // A failure to clear the session is only logged; the caller still gets SignInNeeded.
          diag("{}", cleared.error().text);
        }
      }
      return updater_fail(UpdaterError::sign_in_needed());
    }
    if (status == 403) {
      // A body that could not be read was dropped, and reads as no JSON.
      auto answer = json::parse(response->body, json::ReadOptions{kMaxApiAnswerBytes});
      if (answer && answer->is_object()) {
        if (const json::Value* detail = answer->find("detail"); detail && detail->is_string()) {
          return updater_fail(UpdaterError::account_refused(server_text(detail->as_string())));
        }
      }
      return updater_fail(UpdaterError::account_refused(std::string(kAccountRefusedText)));
    }
    // to_error turns this into not_found; the install test's "gone" mod sees that code.
    if (status == 404) return updater_fail(UpdaterError::mod_unavailable());
    if (status == 429) {
      std::optional<std::uint64_t> delay;
      // A missing or unparseable header gives a rate limit without a delay.
      if (auto value = response->headers.get("Retry-After")) delay = parse_retry_after(*value);
      return updater_fail(UpdaterError::rate_limited(delay));
    }
    return updater_fail(
        UpdaterError::other("The server returned HTTP " + std::to_string(status) + "."));
  }
}

UpdaterResult<Release> fetch_release(account::Account& account, account::Environment environment,
                                     const net::Url& api_base, std::string_view mod_id,
                                     std::string_view release_id,
                                     std::optional<std::string_view> file_id, bool resume) {
  const net::Url manifest_url =
      api_mod_url(api_base, mod_id, {"releases", std::string(release_id), "manifest"});
  // The manifest goes through lumaret::parse_manifest rather than the JSON record reader, by way
  // of ApiAnswer's specialization.
  auto manifest = api_request<lumaret::Manifest>(account, environment, "GET", manifest_url);
  if (!manifest) return updater_fail(std::move(manifest.error()));
  // Rejects a manifest for another mod or release, even when the server answered with a 2xx.
  if (manifest->mod_id != mod_id || manifest->release_id != release_id) {
    return updater_fail(UpdaterError::other(std::string(kWrongManifestText)));
  }
  // This check comes before the ticket is requested, so a changed file costs only one call; the
  // install test expects a log of size 1.
  if (file_id && *file_id != manifest->file_id) {
    return updater_fail(UpdaterError::other(std::string(kReleaseFileChangedText)));
  }

  net::Url ticket_url = api_mod_url(api_base, mod_id, {"download"});
  net::FormPairs query = {{"releaseId", std::string(release_id)}};
  // Example: release R with resume gives the query "releaseId=R&resume=true", which is what the
  // install test reads back from the API log.
  if (resume) query.emplace_back("resume", "true");
  ticket_url.set_query(net::form_urlencoded_serialize(query));
  auto ticket = api_request<Download>(account, environment, "POST", ticket_url);
  if (!ticket) return updater_fail(std::move(ticket.error()));
  // The ticket must serve the very file the manifest describes; otherwise the download and its
  // manifest would disagree.
  if (ticket->file_id != manifest->file_id) {
    return updater_fail(UpdaterError::other(std::string(kTicketMismatchText)));
  }
  return Release{std::move(*manifest), std::move(ticket->download_url)};
}

}  // namespace bv::updates
