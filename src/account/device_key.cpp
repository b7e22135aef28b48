#include "account/device_key.h"

#include <algorithm>
#include <vector>

#include "base/codec.h"
#include "base/diag.h"

namespace bv::account {

namespace {

class StoredDeviceKey final : public DeviceKey {
 public:
  StoredDeviceKey(std::string_view label, std::unique_ptr<platform::PersistedKey> key,
                  const PublicKey& public_key)
      : label_(label), key_(std::move(key)), public_key_(public_key) {}

  std::string_view label() const override { return label_; }
  const PublicKey& public_key() const override { return public_key_; }

  Result<Signature> sign(std::span<const std::uint8_t> message) override {
    const auto digest = sha256(message);
    Result<Bytes> raw;
    {
      MutexLock lock(signing_lock_);
      raw = key_->sign_digest(digest);
    }
    if (!raw) {
      if (raw.error().code == ErrorCode::invalid_input) {
        return fail(std::string(kUnexpectedSignatureText), ErrorCode::invalid_input);
      }
      return std::unexpected(raw.error().context("Could not sign with the device key"));
    }
    if (raw->size() != Signature{}.size())
      return fail(std::string(kUnexpectedSignatureText), ErrorCode::invalid_input);
    Signature out;
    std::copy(raw->begin(), raw->end(), out.begin());
    return out;
  }

 private:
  const std::string label_;
  Mutex signing_lock_;
  const std::unique_ptr<platform::PersistedKey> key_ PT_GUARDED_BY(signing_lock_);
  const PublicKey public_key_;
};

// The failure of a stored key that cannot serve, with what the user needs to remove it: nothing
// replaces such a key on its own, so this is the one way out.
std::string with_removal_hint(std::string text, std::string_view item) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text + " Remove the keyring item " + std::string(item) +
         " to make a new device key, then sign in again.";
}

}  // namespace

Result<std::unique_ptr<DeviceKey>> export_public_key(std::unique_ptr<platform::PersistedKey> key,
                                                     std::string_view provider_label) {
  auto exported = key->export_public_key();
  if (!exported) {
    return std::unexpected(exported.error().context("Could not read the device public key"));
  }
  // An uncompressed P-256 point: 0x04, then x and y of 32 bytes each.
  if (exported->curve != "P-256" || exported->point.size() != 65 || exported->point[0] != 0x04) {
    return fail(std::string(kNotP256Text), ErrorCode::invalid_input);
  }
  PublicKey public_key;
  std::copy(exported->point.begin() + 1, exported->point.end(), public_key.begin());
  return std::make_unique<StoredDeviceKey>(provider_label, std::move(key), public_key);
}

Result<std::unique_ptr<DeviceKey>> open_or_create_device_key(const DeviceKeyOptions& options) {
  std::unique_ptr<platform::KeyStorage> storage =
      options.open_providers ? options.open_providers(options.key_name)
                             : platform::open_key_storage_providers(options.key_name);
  const std::vector<platform::KeyStorageProvider*> providers = storage->providers();

  // A provider that has the key decides, even when its public key then cannot be read or its
  // TPM does not answer: making a second key elsewhere would bind new tokens to another key
  // without anyone noticing. So does any failure other than "no such key" (a locked keyring):
  // only when every provider is sure it has no key is one made.
  for (platform::KeyStorageProvider* provider : providers) {
    auto opened = provider->open_key(options.key_name);
    if (!opened) {
      if (opened.error().code == ErrorCode::not_found) continue;
      return std::unexpected(opened.error());
    }
    const std::string item = (*opened)->stored_item();
    auto key = export_public_key(std::move(*opened), provider->label());
    if (!key && !item.empty())
      return fail(with_removal_hint(key.error().text, item), key.error().code);
    return key;
  }

  std::string failures;
  for (platform::KeyStorageProvider* provider : providers) {
    if (!provider->can_create()) continue;
    auto created = provider->create_key(options.key_name);
    if (created) {
      auto key = export_public_key(std::move(*created), provider->label());
      if (key) return key;
      created = std::unexpected(key.error());
    }
    if (!failures.empty()) failures += "; ";
    failures += std::string(provider->label()) + ": " + created.error().text;
  }
  return fail("Could not create the device key (" + failures + ").", ErrorCode::other);
}

Result<std::shared_ptr<DeviceKey>> device_key(DeviceKeyCell& cell, runtime::Executor& blocking) {
  {
    MutexLock lock(cell.key_mutex_);
    if (cell.key_) return cell.key_;
  }
  MutexLock permit(cell.init_permit_);
  {
    MutexLock lock(cell.key_mutex_);
    if (cell.key_) return cell.key_;
  }
  // The handle hands out copies of the result, so the key travels as a shared pointer.
  auto opened = blocking
                    .spawn([&options = cell.options_]() -> Result<std::shared_ptr<DeviceKey>> {
                      return open_or_create_device_key(options);
                    })
                    .wait();
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<DeviceKey> key = std::move(*opened);
  {
    MutexLock lock(cell.key_mutex_);
    cell.key_ = key;
  }
  diag("Device key: {}", key->label());
  return key;
}

}  // namespace bv::account
