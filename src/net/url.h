#pragma once
// URLs as web browsers read them: the basic URL parser of the WHATWG URL Standard and its
// serializer. Parsing takes outside input: it never throws, crashes or loops on any byte string.
//
// Input and output are UTF-8 byte strings. Bytes that are not valid UTF-8 are percent-encoded
// where the standard percent-encodes code points (and make a host unparseable).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bv::net {

// The kind of a parsed host. `empty` is the empty host of e.g. "file:///x" or "foo://".
enum class HostKind { domain, ipv4, ipv6, opaque, empty };

// The origin of a URL. A tuple origin (http, https, ws, wss, ftp, and blob: URLs whose inner URL
// has one) has a scheme, a serialised host and an optional port; every other origin is opaque.
struct Origin {
  bool opaque = true;
  std::string scheme;            // tuple origins only, e.g. "https"
  std::string host;              // serialised host, e.g. "example.com" or "[::1]"
  std::optional<uint16_t> port;  // none when the URL had none or had the scheme's default

  // "scheme://host[:port]", or "null" for an opaque origin.
  [[nodiscard]] std::string serialize() const;
};

// Two origins are the same only when both are tuple origins with equal scheme, host and port.
// An opaque origin is never the same as any origin (a copy of it included).
[[nodiscard]] bool same_origin(const Origin& a, const Origin& b);

// The text that the parser reads from `raw`: leading and trailing C0 controls and spaces
// removed, tabs and line breaks removed everywhere. Checks that look at a URL as it was written
// (before parsing) look at this text, so that they see what the parser sees.
[[nodiscard]] std::string url_parser_input(std::string_view raw);

// The longest text Url::parse reads, in bytes. URLs come from outside in answers of up to
// 16 MiB, and parsing one that long, though linear, takes seconds. The download engine refuses
// longer URLs as well (it shares this limit), and no URL the program builds comes near it.
inline constexpr std::size_t kMaxUrlLength = 65534;

class Url {
 public:
  // Parses `input` as an absolute URL, or as a URL relative to `base` when one is given.
  // Failure texts are short lower-case reasons such as "relative URL without a base",
  // "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
  // "invalid domain character", "invalid international domain name" and "empty host";
  // an input longer than kMaxUrlLength fails with "URL too long" before any of it is read. So
  // an href longer than that (percent-encoding can triple a text) does not parse again.
  [[nodiscard]] static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The whole URL, serialised ("http://localhost:3000/"). `serialize(true)` leaves the fragment
  // out.
  [[nodiscard]] std::string href() const { return serialize(false); }
  [[nodiscard]] std::string serialize(bool exclude_fragment = false) const;

  // Lower-case scheme without the ":" ("https").
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // True for http, https, ws, wss, ftp and file.
  [[nodiscard]] bool is_special() const { return special_; }

  // Percent-encoded user name and password; empty when absent (the standard does not tell an
  // empty password from none).
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  [[nodiscard]] bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The host: none for URLs without one ("mailto:x", "sc:/p").
  [[nodiscard]] bool has_host() const { return host_kind_.has_value(); }
  [[nodiscard]] std::optional<HostKind> host_kind() const { return host_kind_; }
  // Serialised host ("example.com", "127.0.0.1", "[::1]"); empty when there is none.
  [[nodiscard]] const std::string& hostname() const { return host_; }
  // Serialised host followed by ":" and the port when there is one ("localhost:3000").
  [[nodiscard]] std::string host() const;
  // The address of an IPv4 host (127.0.0.1 is 0x7F000001), or of an IPv6 host (eight pieces,
  // ::1 is {0,0,0,0,0,0,0,1}).
  [[nodiscard]] std::optional<uint32_t> ipv4() const;
  [[nodiscard]] std::optional<std::array<uint16_t, 8>> ipv6() const;

  // The port, none when absent or equal to the scheme's default (443 for https).
  [[nodiscard]] std::optional<uint16_t> port() const { return port_; }
  // The port, else the scheme's default port (none for schemes without one).
  [[nodiscard]] std::optional<uint16_t> port_or_default() const;

  // Serialised path ("/a/b", "" or, for an opaque path, e.g. "x@example.com" of "mailto:").
  [[nodiscard]] std::string path() const;
  [[nodiscard]] bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The percent-encoded segments of a hierarchical path ("/a/b" gives {"a","b"}); empty for an
  // opaque path.
  [[nodiscard]] const std::vector<std::string>& path_segments() const { return path_; }

  // Query and fragment without their "?" / "#", percent-encoded. An empty one ("http://h/?")
  // is kept apart from an absent one ("http://h/").
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

  // Replace the query or fragment (none removes it). The text is percent-encoded as the parser
  // would encode it, so a form-urlencoded text can be passed as it is.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

  [[nodiscard]] Origin origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;

  std::string scheme_;
  bool special_ = false;
  std::string username_;
  std::string password_;
  std::optional<HostKind> host_kind_;
  std::string host_;
  uint32_t ipv4_ = 0;
  std::array<uint16_t, 8> ipv6_{};
  std::optional<uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The percent-encode sets of the URL Standard. Every set holds the C0 controls and all bytes
// above 0x7E; `query` grows into `special_query` (adds "'") and into `path`, which grows in
// turn into `userinfo`, `component` and `form_urlencoded` (the application/x-www-form-urlencoded
// set; turning spaces into "+" is left to form_urlencoded_encode).
enum class PercentEncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

// Percent-encodes every byte of `text` that is in `set` (and every byte >= 0x80) as "%XX" with
// upper-case hexadecimal digits.
[[nodiscard]] std::string percent_encode(std::string_view text, PercentEncodeSet set);

// Decodes "%XX" escapes into bytes; a "%" not followed by two hexadecimal digits stays as is.
// The result may not be valid UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text);

// True when the URL's host is the name "localhost", an IPv4 address whose first number is 127, or
// the IPv6 address ::1 (the loopback hosts).
[[nodiscard]] bool is_loopback(const Url& url);

}  // namespace bv::net
