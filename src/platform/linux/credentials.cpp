#include "platform/credentials.h"

#include "platform/linux/secret_service.h"

namespace bv::platform {

namespace {

// Items are matched by the schema name and the exact target attribute. The target is the only
// attribute on purpose: the store replaces an item only when all attributes match, so a second
// attribute (such as the user name) would leave an old item beside the new one.
const SecretSchema& credential_schema() {
  static const SecretSchema schema = {
      "com.brivanovesk.Credential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return schema;
}

secret::Attributes target_attributes(std::string_view target) {
  return {{"target", std::string(target)}};
}

}  // namespace

Result<std::optional<std::string>> read_credential(std::string_view target) {
  auto found = secret::lookup(credential_schema(), target_attributes(target));
  if (!found) return std::unexpected(found.error().context("Could not read the saved sign-in"));
  if (!*found) return std::optional<std::string>();
  auto bytes = (*found)->bytes();
  return std::optional<std::string>(std::in_place, bytes.begin(), bytes.end());
}

Result<void> write_credential(std::string_view target, std::string_view user,
                              std::string_view blob) {
  std::string label(target);
  if (!user.empty()) label += " (" + std::string(user) + ")";
  auto stored = secret::store(credential_schema(), target_attributes(target), label, as_bytes(blob),
                              /*replace=*/true);
  if (!stored) return std::unexpected(stored.error().context("Could not save the sign-in"));
  return {};
}

Result<void> delete_credential(std::string_view target,
                               std::optional<std::chrono::steady_clock::time_point> answer_by) {
  auto cleared = secret::clear(credential_schema(), target_attributes(target), answer_by);
  if (!cleared) {
    return std::unexpected(cleared.error().context("Could not remove the saved sign-in"));
  }
  return {};
}

}  // namespace bv::platform
