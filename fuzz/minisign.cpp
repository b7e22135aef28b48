// The minisign verifier on any bytes: as a public key, and as the signature file of one release
// under a fixed key. A signature can only verify when it is one that the key's owner made for the
// data (here the two in the seed corpus, made by the minisign tool): any other text that verifies
// would be a forgery, so the trusted comment that comes back must be theirs.
#include "updates/minisign.h"
#include "fuzz_check.h"

using bv::fuzz::check;
namespace minisign = bv::updates::minisign;

namespace {

constexpr std::string_view kPublicKey = "RWQPbM0n1wz1UHTZAK21gSuKBYPjsFE6sGp6V47ZetP8iLitoYbRvU4j";
constexpr std::string_view kData = "brivano vesk release 1.0.2\n";
constexpr std::string_view kTrustedComment = "timestamp:1765800000 file:data";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const minisign::PublicKey key = [] {
    auto parsed = minisign::parse_public_key(kPublicKey);
    check(parsed.has_value(), "the fixed public key does not read");
    return *parsed;
  }();
  const std::string_view input = bv::fuzz::as_text(data, size);
  (void)minisign::parse_public_key(input);
  auto comment = minisign::verify(key, input, kData);
  if (comment)
    check(*comment == kTrustedComment, "a signature not made by the key verified", input);
  // The same signature over other data never verifies.
  check(!minisign::verify(key, input, "brivano vesk release 1.0.3\n"), "verified other data",
        input);
  return 0;
}
