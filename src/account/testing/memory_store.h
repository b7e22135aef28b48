/*
 * Backs a CredentialStore with a map guarded by one mutex, so tests can inspect what was saved and
 * how often each operation ran.
 */
#pragma once
// The credential store in memory, counting what it is asked; the *_error members make the
// matching operation fail with that text.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "account/saved_sign_in.h"

namespace bv::account::testing {

struct MemoryStore {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>> items;  // target -> (user, blob)
  // Each counter rises before its error check, so a call made to fail still counts.
  int reads = 0, writes = 0, removes = 0;
  std::optional<std::string> read_error, write_error, remove_error;

  // The blob saved under `target`, if any.
  std::optional<std::string> blob(const std::string& target) {
    // Reads the map directly, without counting a read or honouring read_error.
    std::lock_guard lock(mutex);
    auto it = items.find(target);
    if (it == items.end()) return std::nullopt;
    return it->second.second;
  }

  // All three callbacks capture this, so the MemoryStore must outlive any use of store.
  CredentialStore store{[this](std::string_view target) -> Result<std::optional<std::string>> {
                          std::lock_guard lock(mutex);
                          ++reads;
                          if (read_error) return fail(*read_error, ErrorCode::other);
                          auto it = items.find(std::string(target));
                          // An unknown target is a successful read of nothing, not a failure.
                          if (it == items.end()) return std::optional<std::string>();
                          return std::optional<std::string>(it->second.second);
                        },
                        [this](std::string_view target, std::string_view user,
                               std::string_view blob) -> Result<void> {
                          std::lock_guard lock(mutex);
                          ++writes;
                          if (write_error) return fail(*write_error, ErrorCode::other);
                          // Writing an existing target replaces both its user and its blob.
                          items[std::string(target)] = {std::string(user), std::string(blob)};
                          return {};
                        },
                        [this](std::string_view target) -> Result<void> {
                          std::lock_guard lock(mutex);
                          ++removes;
                          if (remove_error) return fail(*remove_error, ErrorCode::other);
                          // Removing an absent target still succeeds.
                          items.erase(std::string(target));
                          return {};
                        }};
};

}  // namespace bv::account::testing
