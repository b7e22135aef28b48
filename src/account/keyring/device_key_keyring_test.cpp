// The device key against the real desktop keyring (the GUI test command provides one) and, where
// swtpm is installed, against a software TPM on loopback.
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "account/account_testutil.h"
#include "account/device_key.h"
#include "account/dpop.h"
#include "base/temp_dir_testutil.h"
#include "platform/linux/secret_service.h"

namespace bv::account {
namespace {

using testing::run_program;

// The stored form of device keys, as a test writes it by hand.
const SecretSchema& key_schema() {
  static const SecretSchema schema = {"com.brivanovesk.DeviceKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return schema;
}

std::string fresh_name(std::string_view what) {
  static std::atomic<int> n{0};
  return "bv-test-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(n++);
}

platform::secret::Attributes software_item(const std::string& name) {
  return {{"name", name}, {"provider", "software"}};
}

std::size_t items(const std::string& name) {
  return platform::secret::count(key_schema(), software_item(name)).value();
}

// "label thumbprint" from the probe program, or its "error: ..." line.
std::string probe(const std::string& name, const std::vector<std::string>& env = {},
                  std::vector<std::string> wrapper = {}) {
  wrapper.push_back(BV_DEVICE_KEY_PROBE);
  wrapper.push_back(name);
  auto run = run_program(wrapper, env);
  // The last line: a keyring daemon that the bus starts on demand may print before it.
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out.substr(run.out.rfind('\n') + 1);
}

TEST(DeviceKeyKeyring, ASecondProcessOpensTheKeyTheFirstMade) {
  const std::string name = fresh_name("reopen");
  const std::string first = probe(name);
  ASSERT_TRUE(first.starts_with("software (Secret Service) ")) << first;
  EXPECT_EQ(first.size(), std::string("software (Secret Service) ").size() + 43);
  EXPECT_EQ(probe(name), first);

  DeviceKeyOptions options;
  options.key_name = name;
  auto key = open_or_create_device_key(options);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ("software (Secret Service) " + jwk_thumbprint(**key), first);
  EXPECT_EQ(items(name), 1u);
  EXPECT_TRUE(platform::secret::clear(key_schema(), software_item(name)));
}

TEST(DeviceKeyKeyring, ConcurrentFirstUsesMakeOneKey) {
  const std::string name = fresh_name("race");
  std::vector<std::string> seen(6);
  {
    std::vector<std::jthread> starts;
    for (auto& line : seen) starts.emplace_back([&] { line = probe(name); });
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u) << seen[0];
  EXPECT_TRUE(seen[0].starts_with("software (Secret Service) ")) << seen[0];
  EXPECT_EQ(items(name), 1u);
  EXPECT_TRUE(platform::secret::clear(key_schema(), software_item(name)));
}

std::string pkcs8_of_new_key(const char* curve) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  unsigned char* data = nullptr;
  size_t length = 0;
  OSSL_ENCODER_to_data(ctx, &data, &length);
  std::string out(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

TEST(DeviceKeyKeyring, AStoredKeyThatCannotServeIsAnErrorAndNoNewKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a key at all",
       "error: Could not read the device public key: the stored key is unreadable"},
      {pkcs8_of_new_key("P-256").substr(0, 40),
       "error: Could not read the device public key: the stored key is unreadable"},
      {pkcs8_of_new_key("P-384"), "error: The device key is not a P-256 key."},
  };
  for (const auto& [stored, error] : cases) {
    const std::string name = fresh_name("corrupt");
    ASSERT_TRUE(platform::secret::store(key_schema(), software_item(name), name, as_bytes(stored),
                                        false));
    EXPECT_EQ(probe(name), error);
    EXPECT_EQ(items(name), 1u);
    EXPECT_TRUE(platform::secret::clear(key_schema(), software_item(name)));
  }
}

// On a session bus of its own, where the keyring that the bus starts on demand stays locked, the
// device key fails with the store's text at once: no file, no unlock prompt, no hang.
TEST(DeviceKeyKeyring, WithoutAKeyringTheErrorComesAtOnce) {
  bv::testutil::TempDir home("bv-no-keyring");
  const std::string line = probe(fresh_name("nokeyring"), {"HOME=" + home.path().string()},
                                 {"dbus-run-session", "--"});
  // Debian's keyring is started by the bus and stays locked; without it the bus has no store.
  EXPECT_TRUE(line == "error: Could not create the device key (software (Secret Service): The "
                      "keyring is locked.)." ||
              line.starts_with("error: Could not create the device key (software (Secret "
                               "Service): The name org.freedesktop.secrets was not provided"))
      << line;
}

}  // namespace
}  // namespace bv::account
