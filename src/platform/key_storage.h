#pragma once
// The user's key storage: persisted ECDSA keys found by name, whose private half never leaves
// the storage. The program asks it for the public key and for signatures of SHA-256 digests.
//
// On Linux there are two providers, tried in this order:
//   - "TPM (tpm2-openssl)": the key is made inside a TPM through OpenSSL's tpm2 provider; what is
//     kept is the TPM-wrapped key blob, as an item of the Secret Service. Offered only when the
//     provider loads and a TPM answers (/dev/tpmrm0, or the TCTI named by TPM2OPENSSL_TCTI).
//   - "software (Secret Service)": a P-256 key made by OpenSSL, its PKCS#8 bytes kept as an item
//     of the Secret Service. Another process of the same user can read that item: the software
//     key guards against other users and against copies of the disk, not against the user's own
//     processes.
// A locked keyring is reported as an error, never unlocked with a prompt, so that a start
// without a desktop session cannot hang; nothing is ever written to a plain file.
//
// The stored item names the provider that made the key. When the TPM does not answer, its
// provider is still listed so that a key it made is found: opening that key fails with
// kTpmSilentText and the provider makes no key, so a TPM key is never silently replaced by a
// software one.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/result.h"

namespace bv::platform {

// Followed by the reason the TPM could not be reached.
inline constexpr std::string_view kTpmSilentText = "The device's security chip did not answer: ";

struct ExportedPublicKey {
  // "P-256" for the NIST curve; another name (or empty) for any other kind of key.
  std::string curve;
  // The uncompressed point 0x04 || x || y (65 bytes for P-256).
  Bytes point;
};

// One persisted key, open. Destroying it only closes it; the stored key stays.
class PersistedKey {
 public:
  virtual ~PersistedKey() = default;
  // Failure: the storage's error text (for example an unreadable stored key).
  [[nodiscard]] virtual Result<ExportedPublicKey> export_public_key() = 0;
  // Where the key is kept, in words a user can find it by with a keyring tool: the item's label
  // and attributes. Empty for a key that is not stored.
  [[nodiscard]] virtual std::string stored_item() const { return {}; }
  // The ECDSA signature of a SHA-256 digest as r || s, each half padded to the width of the
  // curve's order (64 bytes for P-256). A signature the storage returns in a form that cannot be
  // read fails with ErrorCode::invalid_input; other failures carry the storage's text.
  [[nodiscard]] virtual Result<Bytes> sign_digest(std::span<const std::uint8_t> digest) = 0;
};

class KeyStorageProvider {
 public:
  virtual ~KeyStorageProvider() = default;
  // The provider's name in texts, e.g. "software (Secret Service)".
  [[nodiscard]] virtual std::string_view label() const = 0;
  // Opens the key of this name. No such key: ErrorCode::not_found; any other failure (a locked
  // keyring, a TPM that does not answer) carries its text.
  [[nodiscard]] virtual Result<std::unique_ptr<PersistedKey>> open_key(std::string_view name) = 0;
  // False for a provider that can only report a key it made earlier (a TPM that does not
  // answer now): no new key is asked of it.
  [[nodiscard]] virtual bool can_create() const { return true; }
  // Creates and persists a new P-256 key of this name; never overwrites: a key of that name that
  // exists already is a failure (ErrorCode::refused). A half-made key is removed again.
  [[nodiscard]] virtual Result<std::unique_ptr<PersistedKey>> create_key(std::string_view name) = 0;
};

// The providers of one open-or-create run, in order of preference. While this object lives, no
// other run for the same key name (in this process or another of the same user) is between its
// open and its create, so concurrent first uses make one key. Destroying it frees everything.
class KeyStorage {
 public:
  virtual ~KeyStorage() = default;
  [[nodiscard]] virtual std::vector<KeyStorageProvider*> providers() = 0;
};

// A key made now that lives only in this process and is never stored, for tests and benchmarks:
// the same signing code as the stored keys. `curve` is an OpenSSL group name ("P-256", "P-384").
[[nodiscard]] Result<std::unique_ptr<PersistedKey>> make_memory_key(std::string_view curve);

// The providers that can be opened now; a provider that cannot be opened is left out silently.
[[nodiscard]] std::unique_ptr<KeyStorage> open_key_storage_providers(std::string_view key_name);

}  // namespace bv::platform
