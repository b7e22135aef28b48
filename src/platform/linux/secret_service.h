#pragma once
// The Secret Service (the desktop keyring) as the Linux code of this folder uses it: items found
// by a schema of the program's own and exact attributes, with the secret as bytes.
//
// Nothing here ever asks the user: a locked item or collection is an error ("The keyring is
// locked."), not an unlock prompt, because a prompt that nobody can answer (a start without a
// desktop session, a test run) would hang the caller for good. The calls block briefly and may
// run on any thread.
#include <libsecret/secret.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace bv::platform::secret {

inline constexpr const char* kLockedText = "The keyring is locked.";
// A call given a time to answer by, and the service had not answered by then.
inline constexpr const char* kNoAnswerText = "The secrets service does not answer.";

// When the service must have answered. A service that has taken its bus name and never answers
// holds a call without one for 25 s per message, and one call sends several.
using AnswerBy = std::optional<std::chrono::steady_clock::time_point>;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// A secret as the store handed it over. libsecret keeps it in memory that is not swapped out and
// is wiped when freed; copy it out only where it must be.
class SecretBytes {
 public:
  explicit SecretBytes(SecretValue* value) : value_(value) {}
  ~SecretBytes() {
    if (value_) secret_value_unref(value_);
  }
  SecretBytes(SecretBytes&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  SecretBytes& operator=(SecretBytes&&) = delete;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const;

 private:
  SecretValue* value_;
};

// The secret of the item that matches; none when no item matches. The store's failure is its
// error text (ErrorCode::unavailable). `label`, when given, receives the item's label.
[[nodiscard]] Result<std::optional<SecretBytes>> lookup(const SecretSchema& schema,
                                                        const Attributes& attributes,
                                                        std::string* label = nullptr);

// Creates an item in the default collection; with `replace`, an item with the same attributes
// is replaced, else a second item is made beside it.
[[nodiscard]] Result<void> store(const SecretSchema& schema, const Attributes& attributes,
                                 const std::string& label, std::span<const std::uint8_t> secret,
                                 bool replace);

// Deletes every matching item; none matching is success. Past `answer_by`, the call ends with
// kNoAnswerText, whatever it was waiting for.
[[nodiscard]] Result<void> clear(const SecretSchema& schema, const Attributes& attributes,
                                 AnswerBy answer_by = std::nullopt);

// The device keys' items (the key storage's Linux providers): the key's name and the word of the
// provider that made it ("software", "tpm2"). The provider is part of the match so that a TPM
// key blob is never read as a software key.
[[nodiscard]] const SecretSchema& device_key_schema();
[[nodiscard]] Attributes device_key_attributes(std::string_view name, std::string_view provider);

// How many items match (locked ones included).
[[nodiscard]] Result<std::size_t> count(const SecretSchema& schema, const Attributes& attributes);

}  // namespace bv::platform::secret
