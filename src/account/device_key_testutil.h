#pragma once
// Test stand-ins for the device key: a key that lives in memory only, and a key storage whose
// providers are scripted, so that the open-or-create rules run without a keyring.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/device_key.h"
#include "platform/key_storage.h"

namespace bv::account::testing {

// A P-256 device key made in memory (label "memory"), with the real signing code.
inline std::shared_ptr<DeviceKey> memory_device_key() {
  auto key = export_public_key(platform::make_memory_key("P-256").value(), "memory");
  return std::shared_ptr<DeviceKey>(std::move(key).value());
}

// One scripted provider: `open` and `create` decide what each call gives; calls are counted.
struct ScriptedProvider final : platform::KeyStorageProvider {
  using Step = std::function<Result<std::unique_ptr<platform::PersistedKey>>()>;
  std::string name;
  Step open;
  Step create;
  bool creatable = true;  // false: a provider whose device does not answer now
  std::atomic<int> opens{0};
  std::atomic<int> creates{0};

  std::string_view label() const override { return name; }
  bool can_create() const override { return creatable; }
  Result<std::unique_ptr<platform::PersistedKey>> open_key(std::string_view) override {
    ++opens;
    return open();
  }
  Result<std::unique_ptr<platform::PersistedKey>> create_key(std::string_view) override {
    ++creates;
    return create();
  }
};

struct ScriptedStorage final : platform::KeyStorage {
  std::vector<ScriptedProvider*> list;
  std::vector<platform::KeyStorageProvider*> providers() override {
    return {list.begin(), list.end()};
  }
};

inline ScriptedProvider::Step no_key() {
  return [] { return fail("no key of this name", ErrorCode::not_found); };
}
inline ScriptedProvider::Step refuses(std::string text) {
  return [text] { return fail(text, ErrorCode::other); };
}
inline ScriptedProvider::Step memory_key(std::string curve = "P-256") {
  return [curve] { return platform::make_memory_key(curve); };
}

// Options whose key storage is the given providers, in order.
inline DeviceKeyOptions scripted_options(std::vector<ScriptedProvider*> providers) {
  DeviceKeyOptions options;
  options.open_providers = [providers](std::string_view) {
    auto storage = std::make_unique<ScriptedStorage>();
    storage->list = providers;
    return storage;
  };
  return options;
}

}  // namespace bv::account::testing
