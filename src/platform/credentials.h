#pragma once
// The user's credential store: small secrets kept per user, found by a target name.
// On Linux these are items of the Secret Service (the desktop keyring) with an item schema of
// the program's own; the secret is stored as bytes, the user name goes into the item's label.
// The calls block briefly and may run on any thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/result.h"

namespace bv::platform {

// The stored bytes, or none when no credential has this target name.
// Failure: "Could not read the saved sign-in: " and the store's error text.
[[nodiscard]] Result<std::optional<std::string>> read_credential(std::string_view target);

// Creates or replaces the credential of this target name.
// Failure: "Could not save the sign-in: " and the store's error text.
[[nodiscard]] Result<void> write_credential(std::string_view target, std::string_view user,
                                            std::string_view blob);

// Deletes the credential; one that does not exist is success. With `answer_by`, a store that has
// not answered by then ends the call at that time, with its own text for "does not answer".
// Failure: "Could not remove the saved sign-in: " and the store's error text.
[[nodiscard]] Result<void> delete_credential(
    std::string_view target,
    std::optional<std::chrono::steady_clock::time_point> answer_by = std::nullopt);

}  // namespace bv::platform
