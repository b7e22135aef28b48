#pragma once
// The device key: one ECDSA P-256 key pair that this computer holds for the user, to which every
// token of the identity server is bound (DPoP). It lives in the platform's key storage, in a TPM
// when one answers and otherwise in the software provider; its private half never leaves the
// storage. It is opened, or made on its first use, once per run and then shared.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "platform/key_storage.h"
#include "runtime/executor.h"

namespace bv::account {

inline constexpr std::string_view kDeviceKeyName = "Brivano Vesk DPoP device key";

inline constexpr std::string_view kNotP256Text = "The device key is not a P-256 key.";
inline constexpr std::string_view kUnexpectedSignatureText =
    "The device key returned an unexpected signature.";

using PublicKey = std::array<std::uint8_t, 64>;  // x then y, each 32 bytes big-endian
using Signature = std::array<std::uint8_t, 64>;  // r then s, each 32 bytes big-endian (ES256)

// The signing key as the rest of the account sees it. Always held through a shared pointer, so
// that one instance serves every user of the run; the last owner closes it.
class DeviceKey {
 public:
  virtual ~DeviceKey() = default;
  // The label of the provider that holds the key.
  [[nodiscard]] virtual std::string_view label() const = 0;
  // Never fails and never reaches the key storage.
  [[nodiscard]] virtual const PublicKey& public_key() const = 0;
  // ES256 over the SHA-256 digest of `message`. Signatures with one key are made one at a time.
  // Failure: "Could not sign with the device key: {}" or kUnexpectedSignatureText.
  [[nodiscard]] virtual Result<Signature> sign(std::span<const std::uint8_t> message) = 0;
};

// Takes over an open key of `provider_label`: reads its public key once. Failure:
// "Could not read the device public key: {}" or kNotP256Text; the key is closed either way.
[[nodiscard]] Result<std::unique_ptr<DeviceKey>> export_public_key(
    std::unique_ptr<platform::PersistedKey> key, std::string_view provider_label);

struct DeviceKeyOptions {
  std::string key_name{kDeviceKeyName};
  // The platform's key storage unless a test puts a stand-in here.
  std::function<std::unique_ptr<platform::KeyStorage>(std::string_view key_name)> open_providers;
};

// Opens the key in the first provider that has it, else makes it in the first provider that can.
// A provider's failure other than "no such key" is the result as it stands (a locked keyring, a
// TPM that does not answer): no key is made then. A stored key that cannot serve (unreadable, not
// P-256) fails with its text and the keyring item to remove. Blocks (keyring, TPM): run it on
// the blocking pool.
[[nodiscard]] Result<std::unique_ptr<DeviceKey>> open_or_create_device_key(
    const DeviceKeyOptions& options = {});

// The run's one device key: empty until the first successful `device_key`, then that key for
// good. One initialiser at a time; a failed one leaves the cell empty for the next caller.
class DeviceKeyCell {
 public:
  explicit DeviceKeyCell(DeviceKeyOptions options = {}) : options_(std::move(options)) {}
  DeviceKeyCell(const DeviceKeyCell&) = delete;
  DeviceKeyCell& operator=(const DeviceKeyCell&) = delete;

 private:
  friend Result<std::shared_ptr<DeviceKey>> device_key(DeviceKeyCell& cell,
                                                       runtime::Executor& blocking);
  const DeviceKeyOptions options_;
  // Held by the one caller that opens the key, across the whole opening.
  Mutex init_permit_ ACQUIRED_BEFORE(key_mutex_);
  // Held only to copy or set the key.
  Mutex key_mutex_;
  std::shared_ptr<DeviceKey> key_ GUARDED_BY(key_mutex_);
};

// The cell's key, opening or making it on `blocking` the first time. On success of that first
// opening the line "Device key: {label}" goes to the standard error stream. Failure: the opening's
// text unchanged, or the runtime's text when the blocking task ended without a result.
[[nodiscard]] Result<std::shared_ptr<DeviceKey>> device_key(DeviceKeyCell& cell,
                                                            runtime::Executor& blocking);

}  // namespace bv::account
