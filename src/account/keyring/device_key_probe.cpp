// A second program for the keyring tests: opens (or makes) the device key of the name given as
// its argument, as the program would, and prints "label thumbprint" on success or "error: text".
// With "--proof" it also prints a DPoP proof made with the key on a second line.
// Exit status 0 or 1.
#include <cstdio>
#include <string>

#include "account/device_key.h"
#include "account/dpop.h"

int main(int argc, char** argv) {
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
