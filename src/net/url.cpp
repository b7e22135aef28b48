/*
 * Parses, serialises and inspects URLs. url_parser_input first trims and cleans the raw text.
 * UrlParser::run then walks a state machine one byte at a time, gathering text in a buffer and
 * writing each finished part straight into the Url fields. Hosts go through parse_host, which
 * picks IPv6 for bracketed text, an opaque host for non-special schemes, and otherwise
 * percent-decoding, domain_to_ascii and an IPv4 check. The percent-encode sets are nested, so each
 * one is the one before it plus more bytes. Serialisation, origin and loopback tests read back the
 * stored parts.
 */
#include "net/url.h"

#include <algorithm>
#include <cstdio>

#include "base/ascii.h"
#include "net/idna.h"

namespace bv::net {

namespace {

// ---------------------------------------------------------------------------------------------
// Characters and percent-encoding

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Only ASCII '0' to '9', so bytes of other scripts never count as digits.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_ascii_hex first. For example 'B' is lowered to 'b', and 'b' -
// 'a' + 10 = 11.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// Bytes below 0x20 or above 0x7E are encoded in every set, so every byte of a non-ASCII UTF-8
// sequence is always escaped. After that, each set adds bytes to the one before it in the order
// query, path, userinfo, component, form. special_query branches off query by adding only '\'',
// and path builds on plain query. For example '\'' is kept by query and path but encoded by
// special_query.
bool in_encode_set(unsigned char c, PercentEncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case PercentEncodeSet::c0_control:
      return false;
    case PercentEncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    default:
      break;
  }
  // query and the sets built on it
  if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
  // Each early return ends one set. A byte that gets past it is checked against the next, wider
  // set.
  if (set == PercentEncodeSet::query) return false;
  if (set == PercentEncodeSet::special_query) return c == '\'';
  // path
  if (c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == PercentEncodeSet::path) return false;
  // userinfo
  if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
      c == '|')
    return true;
  if (set == PercentEncodeSet::userinfo) return false;
  // component
  if ((c >= '$' && c <= '&') || c == '+' || c == ',') return true;
  if (set == PercentEncodeSet::component) return false;
  // application/x-www-form-urlencoded
  return c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

// Upper-case digits, so 0xE9 comes out as "%E9".
constexpr char kHexUpper[] = "0123456789ABCDEF";

// The high nibble gives the first digit and the low nibble the second. For example ' ' (0x20) in
// the fragment set becomes "%20".
void append_encoded(std::string& out, unsigned char c, PercentEncodeSet set) {
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHexUpper[c >> 4];
    out += kHexUpper[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

// ---------------------------------------------------------------------------------------------
// Schemes

struct SchemeInfo {
  // nullopt when the scheme has no default port. file is the only such entry here.
  std::string_view name;
  std::optional<uint16_t> default_port;
};
// Being in this table is what makes a scheme special. Special schemes treat '\' like '/', use the
// special_query set and parse their hosts as domains.
constexpr SchemeInfo kSpecialSchemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// An exact, case-sensitive match. The parser lower-cases the scheme before it gets here.
const SchemeInfo* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(unsigned char c) {
  // Bytes refused in any host. '%' is not among them, so opaque hosts keep their escapes as
  // written.
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Checked on the ASCII result of domain_to_ascii, so an escape such as "%25" that decodes to a
// forbidden byte is caught after decoding.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Only the field that matches `kind` carries meaning. `serialized` is the text the Url stores as
// its host.
struct ParsedHost {
  HostKind kind = HostKind::empty;
  std::string serialized;
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
};

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. Values saturate just above
// 2^32 so that no input overflows; anything that large is refused by the caller.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  // Parses one IPv4 part. A part that is only "0" has fewer than two bytes, so it stays decimal.
  // Examples: "0x7f" gives 127, "010" gives 8, "09" fails on '9' because it is octal, and "0x"
  // alone gives 0.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  uint64_t value = 0;
  // Capping at 2^33 keeps value*16+15 far below 2^64, so no digit string overflows. Any part this
  // large is refused later by parse_ipv4.
  constexpr uint64_t kCap = (uint64_t{1} << 33);
  for (char c : input) {
    int digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      digit = c - '0';
      if (digit >= radix) return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Always returns at least one part. "" gives {""} and "a." gives {"a", ""}.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One trailing empty label is ignored, so "foo.1." counts as ending in a number. "." and "" end in
// an empty part and give false. A last label such as "0x" also counts, because it parses as 0.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address", ErrorCode::invalid_input);
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address", ErrorCode::invalid_input);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address", ErrorCode::invalid_input);
  }
  // Four parts allow up to 2^8 in the last part, one part allows up to 2^32. Every part but the
  // last was already held to 255.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address", ErrorCode::invalid_input);
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<uint32_t>(ipv4);
}

// Writes the most significant byte first, in dotted decimal.
std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

// at() returns -1 past the end, so lookahead never reads outside `input`. `compress` records the
// piece index where "::" stands. Each "::" reserves at least one zero piece, because the piece
// before it consumes the first ':' and the ':' branch then increases piece_index again.
Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  size_t pointer = 0;
  const size_t n = input.size();
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  auto bad = [] { return fail("invalid IPv6 address", ErrorCode::invalid_input); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return bad();
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return bad();
    if (at(pointer) == ':') {
      if (compress != -1) return bad();
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(pointer) != -1 && is_ascii_hex(static_cast<char>(at(pointer)))) {
      value = value * 0x10 + hex_value(static_cast<char>(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return bad();
      pointer -= length;
      if (piece_index > 6) return bad();
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return bad();
          }
        }
        if (at(pointer) == -1 || !is_ascii_digit(static_cast<char>(at(pointer)))) return bad();
        while (at(pointer) != -1 && is_ascii_digit(static_cast<char>(at(pointer)))) {
          int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return bad();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad();
          ++pointer;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == -1) return bad();
    } else if (at(pointer) != -1) {
      return bad();
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after "::" to the end, starting from the last. For "1::2" the pieces are
  // [1,0,2] with compress 2 and piece_index 3. The single swap moves the 2 to index 7, giving
  // [1,0,0,0,0,0,0,2].
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return bad();
  }
  return address;
}

// best_len starts at 1, so a single zero piece is never compressed. The strict '>' keeps the first
// run on a tie. For [1,0,0,2,0,0,0,3] the run at 4 wins, giving "[1:0:0:2::3]", because the ':'
// written after the 2 joins the ':' added at index 4. A run at index 0 writes "::" itself.
std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_len = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(address[i]));
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// C0 controls and non-ASCII bytes are percent-encoded, while '%' passes through. Empty input gives
// HostKind::empty instead of opaque.
Result<ParsedHost> parse_opaque_host(std::string_view input) {
  for (unsigned char c : input) {
    if (is_forbidden_host_code_point(c))
      return fail("invalid host character", ErrorCode::invalid_input);
  }
  ParsedHost host;
  host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
  for (unsigned char c : input) append_encoded(host.serialized, c, PercentEncodeSet::c0_control);
  return host;
}

Result<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2)
      return fail("invalid IPv6 address", ErrorCode::invalid_input);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    ParsedHost host;
    host.kind = HostKind::ipv6;
    host.ipv6 = *address;
    host.serialized = serialize_ipv6(*address);
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);
  std::string domain = utf8_decode_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c))
      return fail("invalid domain character", ErrorCode::invalid_input);
  }
  // Once the last label looks numeric the name must be a valid IPv4 address. For example "foo.1"
  // fails here instead of becoming a domain.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    ParsedHost host;
    host.kind = HostKind::ipv4;
    host.ipv4 = *address;
    host.serialized = serialize_ipv4(*address);
    return host;
  }
  ParsedHost host;
  host.kind = HostKind::domain;
  host.serialized = std::move(*ascii);
  return host;
}

// ---------------------------------------------------------------------------------------------
// Path helpers

bool is_windows_drive_letter(std::string_view s) {
  // Accepts "C:" or the older "C|" form.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// Only the ':' form, which the path state writes in place of '|'.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// The drive letter must be followed by the end or by '/', '\', '?' or '#', so "c:x" does not
// count.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Dot segments include their percent-encoded forms, in either case, for example "%2E" or ".%2e".
bool is_single_dot(std::string_view s) { return s == "." || ascii_equal_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_equal_ignoring_case(s, ".%2e") ||
         ascii_equal_ignoring_case(s, "%2e.") || ascii_equal_ignoring_case(s, "%2e%2e");
}

}  // namespace

std::string url_parser_input(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  size_t first = 0, last = raw.size();
  while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20) --last;
  std::string input;
  input.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  return input;
}

// -----------------------------------------------------------------------------------------------
// The basic URL parser

class UrlParser {
 public:
  static Result<Url> run(std::string_view raw, const Url* base);

 private:
  // A state that leaves the current byte for the next state decrements pointer, so the loop's
  // increment hands that byte to the new state.
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url.path_[0]))
      return;
    if (!url.path_.empty()) url.path_.pop_back();
  }
  // All four host fields are written, so no IPv4 or IPv6 value from an earlier host survives.
  static void set_host(Url& url, ParsedHost host) {
    url.host_kind_ = host.kind;
    url.host_ = std::move(host.serialized);
    url.ipv4_ = host.ipv4;
    url.ipv6_ = host.ipv6;
  }
  // HostKind::empty with empty text. This is still a host, so serialize writes "//" for it, unlike
  // a URL whose host_kind_ is unset.
  static void set_empty_host(Url& url) { set_host(url, ParsedHost{}); }
  static void copy_host(Url& url, const Url& base) {
    url.host_kind_ = base.host_kind_;
    url.host_ = base.host_;
    url.ipv4_ = base.ipv4_;
    url.ipv6_ = base.ipv6_;
  }
};

// c is kEof once pointer passes the end. A state that decrements pointer at the end sees kEof
// again in the next state. The loop stops only after an iteration ends with pointer at or past the
// end.
Result<Url> UrlParser::run(std::string_view raw, const Url* base) {
  const std::string input = url_parser_input(raw);

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  constexpr int kEof = -1;
  // Looks at the bytes after the current one, not at the current one.
  auto remaining_starts_with = [&](std::ptrdiff_t pointer, std::string_view s) {
    return pointer + 1 <= size && std::string_view(input).substr(pointer + 1).starts_with(s);
  };
  auto query_set = [&] {
    return url.special_ ? PercentEncodeSet::special_query : PercentEncodeSet::query;
  };

  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = pointer < size ? static_cast<unsigned char>(input[pointer]) : kEof;
    const bool backslash_in_special = url.special_ && c == '\\';
    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (c != kEof &&
            (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
             c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          url.special_ = special_scheme(url.scheme_) != nullptr;
          if (url.scheme_ == "file") {
            state = State::file;
          } else if (url.special_ && base && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (url.special_) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(pointer, "/")) {
            state = State::path_or_authority;
            ++pointer;
          } else {
            // Non-special schemes with no slash, such as "mailto:x", keep their rest as one opaque
            // string.
            url.opaque_path_ = std::string();
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // No ':' ended the scheme, so parsing starts over at index 0: the loop increment turns
          // -1 into 0, and the input is read as relative.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path can only take a fragment-only reference. Any other relative
        // input against it fails.
        if (!base || (base->opaque_path_ && c != '#')) {
          return fail("relative URL without a base", ErrorCode::invalid_input);
        } else if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.special_ = base->special_;
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (base->scheme_ != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with(pointer, "/")) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      // The scheme always comes from the base. At the end of the input the whole base is kept
      // except its fragment, which is never copied.
      case State::relative:
        url.scheme_ = base->scheme_;
        url.special_ = base->special_;
        if (c == '/' || (url.special_ && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          copy_host(url, *base);
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path(url);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        // In a special scheme, "//" or "\\" starts a new authority. Otherwise the reference keeps
        // the base's credentials, host and port but not its path.
        if (url.special_ && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          copy_host(url, *base);
          url.port_ = base->port_;
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with(pointer, "/")) {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      // Any number of '/' or '\' is skipped, so "http:\\\\a" still reaches host "a".
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, b,
                           PercentEncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || backslash_in_special) {
          if (at_sign_seen && buffer.empty()) return fail("missing host", ErrorCode::invalid_input);
          // Moves pointer back to just before the text after the last '@', so the host state reads
          // it again. The loop increment lands on its first byte.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // A ':' inside brackets belongs to an IPv6 address, so "[::1]:8080" splits only at the ':'
        // after ']'.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host", ErrorCode::invalid_input);
          auto host = parse_host(buffer, !url.special_);
          if (!host) return std::unexpected(host.error());
          set_host(url, std::move(*host));
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || backslash_in_special) {
          --pointer;
          if (url.special_ && buffer.empty()) return fail("missing host", ErrorCode::invalid_input);
          auto host = parse_host(buffer, !url.special_);
          if (!host) return std::unexpected(host.error());
          set_host(url, std::move(*host));
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || backslash_in_special) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return fail("invalid port number", ErrorCode::invalid_input);
            }
            const SchemeInfo* info = special_scheme(url.scheme_);
            if (info && info->default_port == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return fail("invalid port number", ErrorCode::invalid_input);
        }
        break;

      // The scheme is set to file here because no_scheme also reaches this state with a file base.
      case State::file:
        url.scheme_ = "file";
        url.special_ = true;
        set_empty_host(url);
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme_ == "file") {
          copy_host(url, *base);
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A relative reference that starts with a drive letter replaces the base's whole path
            // instead of shortening it.
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(pointer))) {
              shorten_path(url);
            } else {
              url.path_.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme_ == "file") {
            copy_host(url, *base);
            // "/x" against a file base keeps the base's host and, when the input has no drive
            // letter of its own, the base's drive letter as its first segment.
            if (!starts_with_windows_drive_letter(
                    std::string_view(input).substr(static_cast<size_t>(pointer))) &&
                !base->path_.empty() && is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter is the first path segment, not a host: the buffer carries on
            // into the path state.
            state = State::path;
          } else if (buffer.empty()) {
            set_empty_host(url);
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !url.special_);
            if (!host) return std::unexpected(host.error());
            if (host->serialized == "localhost") host = ParsedHost{};
            set_host(url, std::move(*host));
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        // Special schemes always have a path. A leading '/' or '\' is consumed, and any other byte
        // is handed to the path state.
        if (url.special_) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || backslash_in_special || c == '?' || c == '#') {
          const bool slash = c == '/' || backslash_in_special;
          // ".." removes a segment. At the end of the path it also adds an empty segment, so
          // "/a/b/.." becomes "/a/". A "." adds an empty segment only when it ends the path.
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path counts as a drive letter, and "C|" becomes
            // "C:".
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          // Bytes are encoded as they come, so a segment is compared with dot forms in its encoded
          // form.
          append_encoded(buffer, static_cast<unsigned char>(c), PercentEncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(*url.opaque_path_, static_cast<unsigned char>(c),
                         PercentEncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          // The query bytes are gathered raw and encoded only once the query ends, with the set
          // chosen by whether the scheme is special.
          for (unsigned char b : buffer) append_encoded(*url.query_, b, query_set());
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != kEof) {
          append_encoded(*url.fragment_, static_cast<unsigned char>(c), PercentEncodeSet::fragment);
        }
        break;
    }
    if (pointer >= size) break;
  }
  return url;
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  // The length cap is checked on the raw text, before any trimming.
  if (input.size() > kMaxUrlLength) return fail("URL too long", ErrorCode::invalid_input);
  return UrlParser::run(input, base);
}

// -----------------------------------------------------------------------------------------------
// Serialising and reading parts

std::string Url::serialize(bool exclude_fragment) const {
  // Writes "/." when there is no host and the path starts with an empty segment. Without it the
  // "//" at the start of the path would read back as an authority. For example path {"", "p"}
  // gives "scheme:/.//p".
  std::string out = scheme_;
  out += ':';
  if (host_kind_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      // The ':' is written only with a non-empty password.
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_ && !exclude_fragment) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

// Adds the port only when one is stored. Default ports were dropped while parsing.
std::string Url::host() const {
  std::string out = host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

std::optional<uint32_t> Url::ipv4() const {
  if (host_kind_ != HostKind::ipv4) return std::nullopt;
  return ipv4_;
}

std::optional<std::array<uint16_t, 8>> Url::ipv6() const {
  if (host_kind_ != HostKind::ipv6) return std::nullopt;
  return ipv6_;
}

// nullopt for file and for non-special schemes that have no explicit port.
std::optional<uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  if (const SchemeInfo* info = special_scheme(scheme_)) return info->default_port;
  return std::nullopt;
}

// Each segment gets a leading '/'. An empty segment list gives "".
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// nullopt removes the query. An empty string keeps it, so serialize still writes a bare "?".
void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  std::string encoded;
  const auto set = special_ ? PercentEncodeSet::special_query : PercentEncodeSet::query;
  for (unsigned char c : *query) append_encoded(encoded, c, set);
  query_ = std::move(encoded);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  std::string encoded;
  for (unsigned char c : *fragment) append_encoded(encoded, c, PercentEncodeSet::fragment);
  fragment_ = std::move(encoded);
}

// A blob URL takes the origin of the URL in its path, but only when that URL is http or https.
// Every other case, file included, gives an opaque origin.
Origin Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin{};
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    return Origin{false, scheme_, host_, port_};
  }
  return Origin{};
}

std::string Origin::serialize() const {
  // Opaque origins always serialise as "null".
  if (opaque) return "null";
  std::string out = scheme;
  out += "://";
  out += host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

bool is_loopback(const Url& url) {
  switch (url.host_kind().value_or(HostKind::empty)) {
    case HostKind::domain:
      return url.hostname() == "localhost";
    case HostKind::ipv4:
      return url.ipv4() && (*url.ipv4() >> 24) == 127;
    case HostKind::ipv6:
      return url.ipv6() && *url.ipv6() == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default:
      return false;
  }
}

// An opaque origin is never the same origin, not even as itself.
bool same_origin(const Origin& a, const Origin& b) {
  return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) append_encoded(out, c, set);
  return out;
}

// An escape that is incomplete or not hex is copied as written. For example "%41b" gives "Ab",
// while "%4" and "%zz" stay unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace bv::net
