#pragma once
// Verification of minisign signatures (Ed25519), the format in which new releases of the program
// are signed. Only verification: the program never signs.
//
// A signature file has four lines: "untrusted comment: ...", the base64 signature (two algorithm
// letters, the signer's 8-byte key id, 64 bytes of Ed25519), "trusted comment: ..." and the base64
// global signature (Ed25519 over the signature's 64 bytes followed by the trusted comment's text).
// The algorithm "ED" signs the BLAKE2b-512 digest of the file, the older "Ed" the file itself.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bv::updates::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The public key as minisign writes it: its base64 line, or the whole key file (an untrusted
// comment line, then the base64 line). Fails with code invalid_input on anything else.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// Checks the signature file text `signature` over `data` with `key` and returns the trusted
// comment (the text after "trusted comment: "). Every check must pass:
//  - the text has the four lines, with the two comment prefixes, and at most 8 KiB;
//  - the signature decodes to 74 bytes whose algorithm is "ED" or "Ed";
//  - its key id is the key's;
//  - the Ed25519 signature verifies over BLAKE2b-512(data) ("ED") or data ("Ed");
//  - the global signature decodes to 64 bytes and verifies over signature || trusted comment.
// A malformed text fails with code invalid_input, a failed check with code refused.
[[nodiscard]] Result<std::string> verify(const PublicKey& key, std::string_view signature,
                                         std::string_view data);

}  // namespace bv::updates::minisign
