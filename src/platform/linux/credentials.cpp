#include "platform/credentials.h"

#include <libsecret/secret.h>

namespace bv::platform {

namespace {

// Items are matched by the schema name and the exact target attribute. The target is the only
// attribute on purpose: the store replaces an item only when all attributes match, so a second
// attribute (such as the user name) would leave an old item beside the new one.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.brivanovesk.Credential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

Error store_error(std::string_view sentence, GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return Error{std::string(sentence) + ": " + text, 0, ErrorCode::unavailable};
}

}  // namespace

Result<std::optional<std::string>> read_credential(std::string_view target) {
  const std::string name(target);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error,
                                                          "target", name.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return std::unexpected(store_error("Could not read the saved sign-in", error));
  }
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string blob(bytes, length);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(blob));
}

Result<void> write_credential(std::string_view target, std::string_view user,
                              std::string_view blob) {
  const std::string name(target);
  std::string label = name;
  if (!user.empty()) label += " (" + std::string(user) + ")";
  SecretValue* value =
      secret_value_new(blob.data(), static_cast<gssize>(blob.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
      "target", name.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored || error) return std::unexpected(store_error("Could not save the sign-in", error));
  return {};
}

Result<void> delete_credential(std::string_view target) {
  const std::string name(target);
  GError* error = nullptr;
  // False without an error means that nothing matched: the credential is already gone.
  secret_password_clear_sync(credential_schema(), nullptr, &error, "target", name.c_str(), nullptr);
  if (error) return std::unexpected(store_error("Could not remove the saved sign-in", error));
  return {};
}

}  // namespace bv::platform
