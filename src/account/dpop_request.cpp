#include "account/dpop_request.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "account/account.h"
#include "account/device_key.h"
#include "account/dpop.h"
#include "base/diag.h"
#include "net/http_date.h"

namespace bv::account {

namespace {

// The client's own description of a failure, with the URL taken out wherever it appears, so
// that a path or query (which may carry identifiers) never reaches a message.
std::string without_url(std::string text, std::string_view url) {
  if (url.empty()) return text;
  for (std::size_t at; (at = text.find(url)) != std::string::npos;) text.erase(at, url.size());
  return text;
}

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool same_word(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The comma-separated elements of a header value, a comma inside a quoted string not counting;
// none when a quoted string is left open.
std::optional<std::vector<std::string_view>> list_elements(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted) return std::nullopt;
  out.push_back(text.substr(start));
  return out;
}

// Reads `name BWS "=" BWS ( token / quoted-string )`, the whole of `text` but blanks around it.
std::optional<std::pair<std::string_view, std::string>> auth_param(std::string_view text) {
  std::size_t at = 0;
  auto skip_blanks = [&] {
    while (at < text.size() && is_blank(text[at])) ++at;
  };
  auto token = [&] {
    const std::size_t start = at;
    while (at < text.size() && is_tchar(text[at])) ++at;
    return text.substr(start, at - start);
  };
  skip_blanks();
  const std::string_view name = token();
  skip_blanks();
  if (name.empty() || at >= text.size() || text[at] != '=') return std::nullopt;
  ++at;
  skip_blanks();
  std::string value;
  if (at < text.size() && text[at] == '"') {
    for (++at;; ++at) {
      if (at >= text.size()) return std::nullopt;
      char c = text[at];
      if (c == '"') break;
      if (c == '\\' && ++at < text.size()) c = text[at];
      value += c;
    }
    ++at;
  } else {
    value = std::string(token());
    if (value.empty()) return std::nullopt;
  }
  skip_blanks();
  if (at != text.size()) return std::nullopt;
  return std::pair{name, std::move(value)};
}

// Saturating arithmetic on milliseconds, so that no Date a server sends can overflow.
using Millis = std::int64_t;
constexpr Millis kMillisMax = std::numeric_limits<Millis>::max();
constexpr Millis kMillisMin = std::numeric_limits<Millis>::min();

Millis add_sat(Millis a, Millis b) {
  Millis out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMillisMax : kMillisMin;
  return out;
}

Millis sub_sat(Millis a, Millis b) {
  Millis out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMillisMax : kMillisMin;
  return out;
}

Millis seconds_to_millis(std::int64_t seconds) {
  Millis out;
  if (__builtin_mul_overflow(seconds, Millis{1000}, &out)) {
    return seconds < 0 ? kMillisMin : kMillisMax;
  }
  return out;
}

Millis millis_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// To the nearest second, halves away from zero.
std::chrono::seconds rounded_seconds(Millis ms) {
  return std::chrono::seconds(add_sat(ms, ms < 0 ? -500 : 500) / 1000);
}

}  // namespace

bool valid_dpop_nonce(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string> challenge_error(std::string_view header, std::string_view scheme) {
  auto elements = list_elements(header);
  if (!elements) return std::nullopt;
  // Each element is a parameter of the challenge before it, or starts a challenge: a scheme,
  // alone or followed by blanks and a token68 or its first parameter.
  std::string_view current;
  bool token68 = false;  // the current challenge took a token68, so it has no parameters
  for (std::string_view element : *elements) {
    while (!element.empty() && is_blank(element.front())) element.remove_prefix(1);
    if (element.empty()) continue;
    std::size_t end = 0;
    while (end < element.size() && is_tchar(element[end])) ++end;
    if (end == 0) return std::nullopt;
    std::size_t after = end;
    while (after < element.size() && is_blank(element[after])) ++after;
    std::string_view rest;
    if (after < element.size() && element[after] == '=') {
      if (current.empty() || token68) return std::nullopt;  // a parameter without a challenge
      rest = element;
    } else {
      if (after == end && end != element.size()) return std::nullopt;
      current = element.substr(0, end);
      token68 = false;
      rest = element.substr(after);
      while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
      if (rest.empty()) continue;
    }
    auto param = auth_param(rest);
    if (!param) {
      token68 = true;  // names no error
      continue;
    }
    if (same_word(current, scheme) && same_word(param->first, "error")) {
      return std::move(param->second);
    }
  }
  return std::nullopt;
}

std::optional<std::string> refusal_error(const net::HttpResponse& response) {
  if (auto body = json::parse(response.body); body && body->is_object()) {
    if (const json::Value* error = body->find("error"); error && error->is_string()) {
      return error->as_string();
    }
  }
  return dpop_challenge_error(response);
}

std::optional<std::string> dpop_challenge_error(const net::HttpResponse& response) {
  for (std::string_view value : response.headers.get_all("WWW-Authenticate")) {
    if (auto error = challenge_error(value, "DPoP")) return error;
  }
  return std::nullopt;
}

bool is_proof_error(const std::optional<std::string>& code) {
  return code == "invalid_dpop_proof" || code == "use_dpop_nonce";
}

std::optional<ServerClock> read_server_clock(const net::HttpResponse& response,
                                             std::chrono::system_clock::time_point sent_at,
                                             std::chrono::system_clock::time_point received_at,
                                             std::chrono::seconds assumed) {
  auto value = response.headers.get("Date");
  if (!value) return std::nullopt;
  auto date = net::parse_http_date(*value);
  if (!date) return std::nullopt;
  const Millis sent = millis_of(sent_at);
  // A clock that stepped back during the exchange gives it no length.
  const Millis span = std::max<Millis>(0, sub_sat(millis_of(received_at), sent));
  const Millis midpoint = add_sat(sent, span / 2);
  // The Date drops the fraction of its second: the server's time lies in [date, date + 1 s).
  const Millis stamped = add_sat(seconds_to_millis(date->time_since_epoch().count()), 500);
  const Millis offset = sub_sat(stamped, midpoint);
  const Millis apart = sub_sat(offset, seconds_to_millis(assumed.count()));
  const Millis tolerance = add_sat(kClockTolerance.count(), span / 2);
  return ServerClock{rounded_seconds(offset), apart <= tolerance && apart >= -tolerance};
}

UpdaterResult<net::HttpResponse> send_dpop(Account& account, const net::HttpRequest& request,
                                           std::string_view method, const net::Url& url,
                                           std::optional<std::string_view> access_token) {
  auto key = account.device_key();
  if (!key) return updater_fail(UpdaterError::other(key.error().text));
  const std::string origin = url.origin().serialize();

  // Every request of the program holds its body in memory, so each attempt sends a copy.
  for (bool first_attempt = true;; first_attempt = false) {
    const std::optional<std::string> sent_nonce = account.dpop_nonce(origin);
    // At most kMaxClockOffset, as stored below: the sum cannot leave the clock's range.
    const std::chrono::seconds offset = account.clock_offset(origin);
    auto proof =
        dpop_proof_at(**key, method, url, access_token,
                      sent_nonce ? std::optional<std::string_view>(*sent_nonce) : std::nullopt,
                      std::chrono::system_clock::now() + offset);
    if (!proof) return updater_fail(UpdaterError::other(proof.error().text));
    net::HttpRequest signed_request = request;
    signed_request.headers.add("DPoP", std::move(*proof));
    // A refusal is judged by its status, whatever its body: one over the caller's cap, or not in
    // the encoding it names, comes back unreadable rather than as a failure to reach the server.
    signed_request.unreadable_body_as_response = true;
    const auto sent_at = std::chrono::system_clock::now();
    auto response = account.http()->send(signed_request);
    const auto received_at = std::chrono::system_clock::now();
    if (!response) {
      return updater_fail(UpdaterError::other("Could not reach " + origin + ": " +
                                              without_url(response.error().text, request.url)));
    }

    std::optional<std::string> fresh;
    if (auto value = response->headers.get("DPoP-Nonce")) {
      if (value->size() > kMaxDpopNonceBytes) {
        diag("The server at {} sent a DPoP nonce of {} bytes; it is ignored.", origin,
             value->size());
      } else if (valid_dpop_nonce(*value)) {
        fresh = std::string(*value);
        account.store_dpop_nonce(origin, *fresh);
      }
    }
    if (response->status != 400 && response->status != 401) return std::move(*response);
    // The one resend answers all that the first refusal asks for at once: the new nonce (stored
    // above) and, when the proof was refused by a server whose Date does not agree with the time
    // the proof carried, that server's clock, which the origin keeps from now on.
    bool resend = first_attempt && fresh && fresh != sent_nonce;
    const std::optional<std::string> refusal = refusal_error(*response);
    if (is_proof_error(refusal)) {
      auto clock = read_server_clock(*response, sent_at, received_at, offset);
      if (clock && !clock->agrees) {
        if (clock->offset <= kMaxClockOffset && clock->offset >= -kMaxClockOffset) {
          if (first_attempt) {
            account.store_clock_offset(origin, clock->offset);
            resend = true;
          }
        } else if (refusal == "invalid_dpop_proof") {
          // Beyond a day this computer's clock is taken to be wrong, and saying so sends nothing.
          // A refusal that only asks for a nonce may still pass with one: it is not reported.
          return updater_fail(UpdaterError::other(
              "This computer's clock is more than a day off from the clock of the server at " +
              origin + ". Correct the date and time, then try again."));
        }
      }
    }
    // The second answer is returned whatever it is: there is never a third attempt.
    if (!resend) return std::move(*response);
  }
}

UpdaterResult<net::HttpResponse> send_authorized(Account& account, std::string_view method,
                                                 const net::Url& url, std::string_view access_token,
                                                 const std::optional<json::Value>& body) {
  net::HttpRequest request = Account::request(std::string(method), url.href());
  request.headers.add("Authorization", "DPoP " + std::string(access_token));
  if (body) request.set_json(json::write(*body));
  return send_dpop(account, request, method, url, access_token);
}

}  // namespace bv::account
