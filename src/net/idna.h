#pragma once
// Host names to their ASCII form (UTS #46 non-transitional processing, the URL host parser's
// "domain to ASCII"), plus the lenient UTF-8 decoding the URL and form parsers share.
#include <string>
#include <string_view>

#include "base/result.h"

namespace bv::net {

// Maps a host name (UTF-8, already percent-decoded) to its lower-case ASCII form: ASCII labels
// are lower-cased, other labels go through libidn2 (non-transitional UTS #46 mapping, NFC,
// Punycode). Hyphen placement and DNS lengths are not checked, as browsers do not check them: a
// label that libidn2 refuses only for those goes through its table in pieces, and through ICU's
// UTS #46 whole (bidirectional text, joiners), and must pass both.
// Fails with "invalid international domain name" when a label cannot be mapped and with
// "empty host" when nothing is left.
[[nodiscard]] Result<std::string> domain_to_ascii(std::string_view domain);

// Replaces every ill-formed UTF-8 sequence of `bytes` with U+FFFD (one per maximal subpart, as
// the Encoding Standard's decoder does). Well-formed input comes back unchanged.
[[nodiscard]] std::string utf8_decode_lossy(std::string_view bytes);

}  // namespace bv::net
