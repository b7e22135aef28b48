/*
 * Tests the open-or-create rules of the device key against scripted providers, the signing path
 * against an independent OpenSSL check, and the cell's one-time opening under concurrent callers.
 * Providers builds a TPM-labelled and a software-labelled ScriptedProvider; each test changes one
 * Step, then checks the label, the error text or the call counters. The verifies helper rebuilds
 * the raw public key and the r||s signature into OpenSSL's forms, so that a signature is judged
 * without the code under test.
 */
#include "account/device_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <thread>

#include "account/device_key_testutil.h"
#include "base/codec.h"
#include "runtime/executor.h"

namespace bv::account {
namespace {

using namespace bv::account::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A stored key whose public key cannot be read (an unreadable blob, a storage that fails),
// optionally kept as a named item.
struct UnreadableKey final : platform::PersistedKey {
  // The name stored_item reports; when it is empty, open_or_create_device_key returns the export
  // failure without the removal hint.
  std::string item;
  // Always fails with code other, so export_public_key wraps it as "Could not read the device
  // public key: the stored key is unreadable".
  Result<platform::ExportedPublicKey> export_public_key() override {
    return fail("the stored key is unreadable", ErrorCode::other);
  }
  Result<Bytes> sign_digest(std::span<const std::uint8_t>) override {
    return fail("unused", ErrorCode::other);
  }
  std::string stored_item() const override { return item; }
};

// Each call of the Step makes a fresh key, so one Step can serve repeated opens or creates.
ScriptedProvider::Step unreadable_key(std::string item = {}) {
  return [item]() -> Result<std::unique_ptr<platform::PersistedKey>> {
    auto key = std::make_unique<UnreadableKey>();
    key->item = item;
    return key;
  };
}

// The order tpm, software is the provider order the code under test walks, so "first provider"
// always means tpm here.
struct Providers {
  ScriptedProvider tpm;
  ScriptedProvider software;
  Providers() {
    tpm.name = "TPM (tpm2-openssl)";
    software.name = "software (Secret Service)";
    // Defaults: neither provider has a key (code not_found), and both can create a P-256 memory
    // key.
    tpm.open = software.open = no_key();
    tpm.create = software.create = memory_key();
  }
  DeviceKeyOptions options() { return scripted_options({&tpm, &software}); }
};

TEST(OpenOrCreateDeviceKey, FirstRunCreatesInTheFirstProviderThatCan) {
  Providers p;
  auto key = open_or_create_device_key(p.options());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ((*key)->label(), "TPM (tpm2-openssl)");
  // Zero because the creation loop returns at the first provider whose new key exports.
  EXPECT_EQ(p.software.creates, 0);

  // A creation failure, unlike an opening failure, only moves on to the next provider.
  p.tpm.create = refuses("the TPM is busy");
  key = open_or_create_device_key(p.options());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ((*key)->label(), "software (Secret Service)");
}

// The tpm answers not_found and is skipped, so the software key decides and nothing is created.
TEST(OpenOrCreateDeviceKey, AKeyFoundInTheFirstPassDecides) {
  Providers p;
  p.software.open = memory_key();
  auto key = open_or_create_device_key(p.options());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ((*key)->label(), "software (Secret Service)");
  EXPECT_EQ(p.tpm.creates + p.software.creates, 0);

  // Even when its public key cannot be read: no other provider is asked, nothing is made.
  p.tpm.open = unreadable_key();
  key = open_or_create_device_key(p.options());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text, "Could not read the device public key: the stored key is unreadable");
  EXPECT_EQ(p.tpm.creates + p.software.creates, 0);

  // A stored P-384 key fails the curve check and still decides the result.
  p.tpm.open = memory_key("P-384");
  key = open_or_create_device_key(p.options());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text, kNotP256Text);
  EXPECT_EQ(p.tpm.creates + p.software.creates, 0);
}

// Only when every provider is sure it has no key is one made: a locked keyring or a silent TPM
// is the result as it stands, and a provider that cannot reach its device makes nothing.
TEST(OpenOrCreateDeviceKey, AnOpeningFailureIsTheResultAndNoKeyIsMade) {
  const std::string silent = "The device's security chip did not answer: no TPM";
  // Locked: the tpm has no key and the software provider refuses. Silent: the tpm refuses, so the
  // working software key is never reached. Either way the first pass returns the failure and the
  // creation pass never runs.
  for (const std::string& text : {std::string("The keyring is locked."), silent}) {
    Providers p;
    p.tpm.open = text == silent ? refuses(text) : no_key();
    p.software.open = text == silent ? memory_key() : refuses(text);
    auto key = open_or_create_device_key(p.options());
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text, text);
    EXPECT_EQ(p.tpm.creates + p.software.creates, 0);
  }

  Providers p;
  // can_create is false, so the second pass skips the tpm without calling create_key.
  p.tpm.creatable = false;
  auto key = open_or_create_device_key(p.options());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ((*key)->label(), "software (Secret Service)");
  EXPECT_EQ(p.tpm.creates, 0);
}

// A stored key that cannot serve is never replaced on its own; the text names its item.
TEST(OpenOrCreateDeviceKey, AnUnusableStoredKeyNamesItsItem) {
  Providers p;
  // with_removal_hint adds a period, since the error text does not end in one, and then the item.
  p.software.open = unreadable_key(R"("Key: k" (name=k, provider=software))");
  auto key = open_or_create_device_key(p.options());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text,
            "Could not read the device public key: the stored key is unreadable. Remove the "
            R"(keyring item "Key: k" (name=k, provider=software) to make a new device key, then )"
            "sign in again.");
  EXPECT_EQ(p.tpm.creates + p.software.creates, 0);
}

TEST(OpenOrCreateDeviceKey, CreationFailuresAreListedInProviderOrder) {
  Providers p;
  p.tpm.create = refuses("the TPM is busy");
  p.software.create = refuses("The keyring is locked.");
  auto key = open_or_create_device_key(p.options());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text,
            "Could not create the device key (TPM (tpm2-openssl): the TPM is busy; "
            "software (Secret Service): The keyring is locked.).");

  // With no providers both loops are empty, so the failure list inside the parentheses is empty.
  auto none = open_or_create_device_key(scripted_options({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Could not create the device key ().");
}

TEST(OpenOrCreateDeviceKey, ANewKeyWhoseExportFailsGivesWayToTheNextProvider) {
  Providers p;
  // The new tpm key's export fails; that failure goes into the list and the software provider
  // creates.
  p.tpm.create = unreadable_key();
  auto key = open_or_create_device_key(p.options());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ((*key)->label(), "software (Secret Service)");

  // Now both new keys fail to export, and each list entry carries its provider's export text.
  p.software.create = memory_key("P-384");
  key = open_or_create_device_key(p.options());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text,
            "Could not create the device key (TPM (tpm2-openssl): Could not read the device public "
            "key: the stored key is unreadable; software (Secret Service): The device key is not "
            "a P-256 key.).");
}

// Verifies an ES256 signature (r || s) over `message` with the 64-byte public key, by OpenSSL
// alone: the public point and the signature are rebuilt from their raw forms.
bool verifies(const PublicKey& public_key, const Signature& signature, std::string_view message) {
  // Back to the 65-byte uncompressed point: 0x04 followed by x and y, the form export_public_key
  // accepts.
  Bytes point{0x04};
  point.insert(point.end(), public_key.begin(), public_key.end());
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("P-256"), 0),
                         OSSL_PARAM_construct_octet_string("pub", point.data(), point.size()),
                         OSSL_PARAM_END};
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(fctx);
  EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(fctx);
  // r and s are the two 32-byte halves; they are DER-encoded because EVP_DigestVerify takes the
  // DER form.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                 BN_bin2bn(signature.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // A null pkey means the point was rejected, so the check fails. EVP_DigestVerify hashes the
  // message with SHA-256 itself, so a pass shows sign hashed exactly once.
  const bool ok = pkey && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<size_t>(der_length),
                                   as_bytes(message).data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(DeviceKey, SignsTheSha256OfTheMessageInRawForm) {
  auto key = memory_device_key();
  // The empty message is included; a signature must also fail against a different message.
  for (std::string_view message : {"", "a DPoP signing input"}) {
    auto signature = key->sign(as_bytes(message));
    ASSERT_TRUE(signature) << signature.error().text;
    EXPECT_TRUE(verifies(key->public_key(), *signature, message)) << message;
    EXPECT_FALSE(verifies(key->public_key(), *signature, "another message"));
  }
}

// A key storage that signs in a form that cannot be read, or refuses.
struct OddSigner final : platform::PersistedKey {
  Result<Bytes> answer;
  // A real P-256 key, so that export_public_key succeeds and sign reaches the scripted answer.
  std::unique_ptr<platform::PersistedKey> real = platform::make_memory_key("P-256").value();
  Result<platform::ExportedPublicKey> export_public_key() override {
    return real->export_public_key();
  }
  Result<Bytes> sign_digest(std::span<const std::uint8_t>) override { return answer; }
};

TEST(DeviceKey, SigningFailuresHaveTheirTexts) {
  // A failure with code other gets the context prefix; a 63-byte answer fails the 64-byte size
  // check; code invalid_input maps to kUnexpectedSignatureText with no prefix.
  const std::vector<std::pair<Result<Bytes>, std::string>> cases = {
      {fail("the TPM is in lockout", ErrorCode::other),
       "Could not sign with the device key: the TPM is in lockout"},
      {Bytes(63), std::string(kUnexpectedSignatureText)},
      {fail("malformed signature", ErrorCode::invalid_input),
       std::string(kUnexpectedSignatureText)},
  };
  for (const auto& [answer, text] : cases) {
    auto signer = std::make_unique<OddSigner>();
    signer->answer = answer;
    auto key = export_public_key(std::move(signer), "odd").value();
    auto signature = key->sign(as_bytes("x"));
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().text, text);
  }
}

TEST(DeviceKeyCell, ConcurrentFirstUsesOpenOnceAndSayItOnce) {
  Providers p;
  DeviceKeyCell cell(p.options());
  runtime::Executor blocking;
  CaptureStderr();
  std::vector<std::shared_ptr<DeviceKey>> keys(8);
  {
    // The jthreads join when this block ends, so every slot is filled before the checks below.
    std::vector<std::jthread> callers;
    for (auto& slot : keys) {
      callers.emplace_back([&] { slot = device_key(cell, blocking).value(); });
    }
  }
  EXPECT_EQ(GetCapturedStderr(), "Device key: TPM (tpm2-openssl)\n");
  // One create and one open: the init permit lets one caller open, and the others find the key
  // already set.
  EXPECT_EQ(p.tpm.creates, 1);
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  // Later uses take the same key without opening anything.
  EXPECT_EQ(device_key(cell, blocking).value(), keys[0]);
  // Still one open, so the later call returned the cached key.
  EXPECT_EQ(p.tpm.opens, 1);
}

TEST(DeviceKeyCell, AFailedOpeningLeavesTheCellEmpty) {
  Providers p;
  p.tpm.create = refuses("no");
  p.software.create = refuses("The keyring is locked.");
  DeviceKeyCell cell(p.options());
  runtime::Executor blocking;
  CaptureStderr();
  auto first = device_key(cell, blocking);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text,
            "Could not create the device key (TPM (tpm2-openssl): no; software (Secret Service): "
            "The keyring is locked.).");
  p.software.create = memory_key();
  // The failed first opening left the cell empty, so this call opens again.
  auto second = device_key(cell, blocking);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(GetCapturedStderr(), "Device key: software (Secret Service)\n");
  // Two creates: the first, failed attempt also tried the software provider. Only one stderr line,
  // since a failure prints nothing.
  EXPECT_EQ(p.software.creates, 2);
}

}  // namespace
}  // namespace bv::account
