// A second program for the keyring tests: opens (or makes) the device key of the name given as
// its argument, as the program would, and prints "label thumbprint" on success or "error: text".
// With "--proof" it also prints a DPoP proof made with the key on a second line. With the one
// argument "--lock-keyring" it locks the keyring's default collection instead (no prompt is
// needed to lock) and prints "locked".
// Exit status 0 or 1.
#include <libsecret/secret.h>

#include <cstdio>
#include <string>

#include "account/device_key.h"
#include "account/dpop.h"

namespace {

int lock_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* collection =
      service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                 SECRET_COLLECTION_NONE, nullptr, &error)
              : nullptr;
  GList* objects = collection ? g_list_append(nullptr, collection) : nullptr;
  const int locked =
      objects ? secret_service_lock_sync(service, objects, nullptr, nullptr, &error) : 0;
  g_list_free(objects);
  if (collection) g_object_unref(collection);
  if (service) g_object_unref(service);
  if (locked != 1) {
    std::printf("error: %s\n", error ? error->message : "no default collection");
    if (error) g_error_free(error);
    return 1;
  }
  std::printf("locked\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--lock-keyring") return lock_keyring();
  const bool with_proof = argc == 3 && std::string(argv[2]) == "--proof";
  if (argc != 2 && !with_proof) {
    std::fprintf(stderr, "usage: %s KEY-NAME [--proof]\n", argv[0]);
    return 2;
  }
  bv::account::DeviceKeyOptions options;
  options.key_name = argv[1];
  auto key = bv::account::open_or_create_device_key(options);
  if (!key) {
    std::printf("error: %s\n", key.error().text.c_str());
    return 1;
  }
  std::printf("%s %s\n", std::string((*key)->label()).c_str(),
              bv::account::jwk_thumbprint(**key).c_str());
  if (with_proof) {
    auto url = bv::net::Url::parse("https://id.example/token?x=1").value();
    auto proof = bv::account::dpop_proof(**key, "POST", url, std::nullopt, std::nullopt);
    if (!proof) {
      std::printf("error: %s\n", proof.error().text.c_str());
      return 1;
    }
    std::printf("%s\n", proof->c_str());
  }
  return 0;
}
