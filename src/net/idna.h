#pragma once
// Host names to their ASCII form (UTS #46 non-transitional processing, the URL host parser's
// "domain to ASCII"), plus the lenient UTF-8 decoding the URL and form parsers share.
#include <string>
#include <string_view>

#include "base/result.h"

namespace bv::net {

// Maps a host name (UTF-8, already percent-decoded) to its lower-case ASCII form. An ASCII name
// without an "xn--" label is only lower-cased; any other goes through ICU's UTS #46
// (non-transitional mapping, NFC, joiners and bidirectional text checked, Punycode). Hyphen
// placement and DNS lengths are not checked, as browsers do not check them, and ASCII
// punctuation is left for the host parser to judge.
// Fails with "invalid international domain name" when a label cannot be mapped or when a name
// that needs ICU is longer than 4 KiB as given or in ASCII form (four times what DNS can carry),
// and with "empty host" when nothing is left.
[[nodiscard]] Result<std::string> domain_to_ascii(std::string_view domain);

// Replaces every ill-formed UTF-8 sequence of `bytes` with U+FFFD (one per maximal subpart, as
// the Encoding Standard's decoder does). Well-formed input comes back unchanged.
[[nodiscard]] std::string utf8_decode_lossy(std::string_view bytes);

}  // namespace bv::net
