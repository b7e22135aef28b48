#include "platform/key_storage.h"

#include <fcntl.h>
#include <glib.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ecdsa.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/codec.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "platform/linux/secret_service.h"

namespace bv::platform {

namespace {

std::string openssl_error_text(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + " (" + buf + ")";
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A library context with the tpm2 provider loaded: kept apart from OpenSSL's default context, so
// that the software path never sees the provider.
class TpmContext {
 public:
  // Failure: why no TPM could be used, for kTpmSilentText.
  static Result<std::shared_ptr<TpmContext>> load() {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (!ctx)
      return fail(openssl_error_text("OpenSSL could not make a library context"), ErrorCode::other);
    // Loading the provider connects to the TPM; it fails when no TPM answers.
    OSSL_PROVIDER* tpm = OSSL_PROVIDER_load(ctx, "tpm2");
    OSSL_PROVIDER* base = tpm ? OSSL_PROVIDER_load(ctx, "default") : nullptr;
    if (!tpm || !base) {
      const std::string reason = openssl_error_text("the tpm2 provider of OpenSSL did not load");
      if (tpm) OSSL_PROVIDER_unload(tpm);
      OSSL_LIB_CTX_free(ctx);
      return fail(reason, ErrorCode::unavailable);
    }
    ERR_clear_error();
    return std::shared_ptr<TpmContext>(new TpmContext(ctx, tpm, base));
  }
  ~TpmContext() {
    OSSL_PROVIDER_unload(base_);
    OSSL_PROVIDER_unload(tpm_);
    OSSL_LIB_CTX_free(ctx_);
  }
  TpmContext(const TpmContext&) = delete;
  TpmContext& operator=(const TpmContext&) = delete;
  [[nodiscard]] OSSL_LIB_CTX* get() const { return ctx_; }

 private:
  TpmContext(OSSL_LIB_CTX* ctx, OSSL_PROVIDER* tpm, OSSL_PROVIDER* base)
      : ctx_(ctx), tpm_(tpm), base_(base) {}
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* tpm_;
  OSSL_PROVIDER* base_;
};

// How a provider's stored bytes become a key: the library context (none for OpenSSL's default),
// the property query and the DER structure of the stored blob.
struct KeyFormat {
  std::shared_ptr<TpmContext> tpm;  // null for the software provider
  const char* properties = nullptr;
  const char* structure = nullptr;
  [[nodiscard]] OSSL_LIB_CTX* ctx() const { return tpm ? tpm->get() : nullptr; }
};

Result<PkeyPtr> decode_key(const KeyFormat& format, std::span<const std::uint8_t> blob) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", format.structure, nullptr, EVP_PKEY_KEYPAIR, format.ctx(), format.properties);
  if (!dctx) return fail(openssl_error_text("the key storage cannot read keys"), ErrorCode::other);
  const unsigned char* data = blob.data();
  size_t left = blob.size();
  const bool ok = OSSL_DECODER_from_data(dctx, &data, &left) == 1;
  OSSL_DECODER_CTX_free(dctx);
  PkeyPtr owned(key);
  if (!ok || !owned || left != 0) {
    ERR_clear_error();
    return fail("the stored key is unreadable", ErrorCode::invalid_input);
  }
  return owned;
}

// DER of the key's private part in the provider's structure. The caller wipes it.
Result<std::pair<unsigned char*, size_t>> encode_key(const KeyFormat& format, EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER",
                                                         format.structure, format.properties);
  if (!ectx) return fail(openssl_error_text("the key cannot be encoded"), ErrorCode::other);
  unsigned char* data = nullptr;
  size_t length = 0;
  const bool ok = OSSL_ENCODER_to_data(ectx, &data, &length) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) return fail(openssl_error_text("the key cannot be encoded"), ErrorCode::other);
  return std::pair{data, length};
}

Result<PkeyPtr> generate_ec_key(const KeyFormat& format, const std::string& curve) {
  EVP_PKEY_CTX* gctx = EVP_PKEY_CTX_new_from_name(format.ctx(), "EC", format.properties);
  EVP_PKEY* key = nullptr;
  const bool ok = gctx && EVP_PKEY_keygen_init(gctx) == 1 &&
                  EVP_PKEY_CTX_set_group_name(gctx, curve.c_str()) == 1 &&
                  EVP_PKEY_generate(gctx, &key) == 1;
  EVP_PKEY_CTX_free(gctx);
  PkeyPtr owned(key);
  if (!ok || !owned) return fail(openssl_error_text("the key could not be made"), ErrorCode::other);
  return owned;
}

// A key held by OpenSSL, decoded from its stored bytes on first use.
class OpenSslKey final : public PersistedKey {
 public:
  OpenSslKey(KeyFormat format, secret::SecretBytes blob, std::string item)
      : format_(std::move(format)), blob_(std::move(blob)), item_(std::move(item)) {}
  OpenSslKey(KeyFormat format, PkeyPtr key, std::string item = {})
      : format_(std::move(format)), blob_(nullptr), item_(std::move(item)), key_(std::move(key)) {}

  std::string stored_item() const override { return item_; }

  Result<ExportedPublicKey> export_public_key() override {
    MutexLock lock(mutex_);
    auto key = loaded();
    if (!key) return std::unexpected(key.error());
    ExportedPublicKey out;
    if (EVP_PKEY_is_a(*key, "EC")) {
      char group[80] = {};
      size_t length = 0;
      if (EVP_PKEY_get_utf8_string_param(*key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &length) == 1 &&
          OBJ_sn2nid(group) == NID_X9_62_prime256v1) {
        out.curve = "P-256";
      } else {
        out.curve = group;
      }
      unsigned char point[133];
      // "pub" rather than the encoded-public-key parameter: the tpm2 provider offers only this one.
      if (EVP_PKEY_get_octet_string_param(*key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                          &length) != 1) {
        return fail(openssl_error_text("the public key cannot be read"), ErrorCode::other);
      }
      out.point.assign(point, point + length);
    }
    ERR_clear_error();
    return out;
  }

  Result<Bytes> sign_digest(std::span<const std::uint8_t> digest) override {
    MutexLock lock(mutex_);
    auto key = loaded();
    if (!key) return std::unexpected(key.error());
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new_from_pkey(format_.ctx(), *key, format_.properties);
    unsigned char der[160];
    size_t der_length = sizeof der;
    const bool ok = sctx && EVP_PKEY_sign_init(sctx) == 1 &&
                    EVP_PKEY_sign(sctx, der, &der_length, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(sctx);
    if (!ok) return fail(openssl_error_text("the key storage refused to sign"), ErrorCode::other);
    return raw_signature(*key, {der, der_length});
  }

 private:
  Result<EVP_PKEY*> loaded() REQUIRES(mutex_) {
    if (!key_) {
      auto key = decode_key(format_, blob_.bytes());
      if (!key) return std::unexpected(key.error());
      key_ = std::move(*key);
    }
    return key_.get();
  }

  // OpenSSL gives ECDSA signatures as DER; the JOSE form is r || s, each padded to the width of
  // the curve's order. The DER's own length counts: the tpm2 provider leaves the reported length
  // at the size of the buffer.
  static Result<Bytes> raw_signature(EVP_PKEY* key, std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    const auto width = static_cast<std::size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
    if (!sig) {
      ECDSA_SIG_free(sig);
      ERR_clear_error();
      return fail("malformed signature", ErrorCode::invalid_input);
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    Bytes out(2 * width);
    const bool fits = width > 0 && BN_bn2binpad(r, out.data(), static_cast<int>(width)) >= 0 &&
                      BN_bn2binpad(s, out.data() + width, static_cast<int>(width)) >= 0;
    ECDSA_SIG_free(sig);
    if (!fits) return fail("malformed signature", ErrorCode::invalid_input);
    return out;
  }

  const KeyFormat format_;
  const secret::SecretBytes blob_;
  const std::string item_;
  Mutex mutex_;
  PkeyPtr key_ GUARDED_BY(mutex_);
};

// A provider whose keys are OpenSSL keys kept as Secret Service items.
class SecretServiceProvider final : public KeyStorageProvider {
 public:
  SecretServiceProvider(std::string_view label, std::string provider_word, KeyFormat format)
      : label_(label), provider_word_(std::move(provider_word)), format_(std::move(format)) {}

  std::string_view label() const override { return label_; }

  Result<std::unique_ptr<PersistedKey>> open_key(std::string_view name) override {
    std::string label;
    auto found = secret::lookup(secret::device_key_schema(), attributes(name), &label);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail("no key of this name", ErrorCode::not_found);
    return std::make_unique<OpenSslKey>(format_, std::move(**found), item_words(label, name));
  }

  Result<std::unique_ptr<PersistedKey>> create_key(std::string_view name) override {
    auto existing = secret::count(secret::device_key_schema(), attributes(name));
    if (!existing) return std::unexpected(existing.error());
    if (*existing > 0) return fail("A key of this name exists already.", ErrorCode::refused);

    auto key = generate();
    if (!key) return std::unexpected(key.error());
    auto encoded = encode_key(format_, key->get());
    if (!encoded) return std::unexpected(encoded.error());
    auto [data, length] = *encoded;
    auto stored = secret::store(secret::device_key_schema(), attributes(name), item_label(name),
                                {data, length}, /*replace=*/false);
    OPENSSL_clear_free(data, length);
    if (!stored) return std::unexpected(stored.error());
    return std::make_unique<OpenSslKey>(format_, std::move(*key),
                                        item_words(item_label(name), name));
  }

  static std::string item_label(std::string_view name) {
    return "Brivano Vesk device key: " + std::string(name);
  }

 private:
  secret::Attributes attributes(std::string_view name) const {
    return secret::device_key_attributes(name, provider_word_);
  }

  // "LABEL" (name=..., provider=...): what a keyring tool shows of the item.
  std::string item_words(std::string_view label, std::string_view name) const {
    std::string out = "\"" + std::string(label) + "\" (";
    for (const auto& [attribute, value] : attributes(name)) {
      if (out.back() != '(') out += ", ";
      out += attribute + "=" + value;
    }
    return out + ")";
  }

  Result<PkeyPtr> generate() const { return generate_ec_key(format_, "P-256"); }

  const std::string_view label_;
  const std::string provider_word_;
  const KeyFormat format_;
};

// Holds an advisory lock on a per-user file for one open-or-create run, so that two processes
// starting at once do not both find no key and both make one. The file holds nothing secret.
class RunLock {
 public:
  explicit RunLock(std::string_view key_name) {
    const std::string path = std::string(g_get_user_runtime_dir()) + "/bv-device-key-" +
                             sha256_hex(key_name).substr(0, 16) + ".lock";
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return;
    // The holder only makes short keyring (and TPM) calls. Should one ever hang, go on without
    // the lock after a bound rather than hang this start as well.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() > give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  UniqueFd fd_;  // closing it releases the lock
};

bool tpm_may_answer() {
  const char* tcti = std::getenv("TPM2OPENSSL_TCTI");
  if (tcti && *tcti) return true;
  return ::access("/dev/tpmrm0", R_OK | W_OK) == 0;
}

constexpr std::string_view kTpmLabel = "TPM (tpm2-openssl)";
constexpr std::string_view kTpmWord = "tpm2";

// The TPM provider while no TPM answers: it finds the items its keys left and reports the TPM's
// silence for them, and makes no key.
class SilentTpmProvider final : public KeyStorageProvider {
 public:
  explicit SilentTpmProvider(std::string reason) : reason_(std::move(reason)) {}

  std::string_view label() const override { return kTpmLabel; }
  bool can_create() const override { return false; }

  Result<std::unique_ptr<PersistedKey>> open_key(std::string_view name) override {
    auto items =
        secret::count(secret::device_key_schema(), secret::device_key_attributes(name, kTpmWord));
    if (!items) return std::unexpected(items.error());
    if (*items == 0) return fail("no key of this name", ErrorCode::not_found);
    return fail(std::string(kTpmSilentText) + reason_, ErrorCode::unavailable);
  }

  Result<std::unique_ptr<PersistedKey>> create_key(std::string_view) override {
    return fail(std::string(kTpmSilentText) + reason_, ErrorCode::unavailable);
  }

 private:
  const std::string reason_;
};

class LinuxKeyStorage final : public KeyStorage {
 public:
  explicit LinuxKeyStorage(std::string_view key_name) : lock_(key_name) {
    // Most desktops have no TPM the user may reach: then the provider is not even loaded, but a
    // key it made earlier is still found (and reported as unreachable).
    Result<std::shared_ptr<TpmContext>> tpm =
        fail("no TPM device can be reached (/dev/tpmrm0)", ErrorCode::unavailable);
    if (tpm_may_answer()) tpm = TpmContext::load();
    if (tpm) {
      providers_.push_back(std::make_unique<SecretServiceProvider>(
          kTpmLabel, std::string(kTpmWord), KeyFormat{*tpm, "provider=tpm2", nullptr}));
    } else {
      providers_.push_back(std::make_unique<SilentTpmProvider>(tpm.error().text));
    }
    providers_.push_back(std::make_unique<SecretServiceProvider>(
        "software (Secret Service)", "software", KeyFormat{nullptr, nullptr, "PrivateKeyInfo"}));
  }

  std::vector<KeyStorageProvider*> providers() override {
    std::vector<KeyStorageProvider*> out;
    for (auto& p : providers_) out.push_back(p.get());
    return out;
  }

 private:
  RunLock lock_;
  std::vector<std::unique_ptr<KeyStorageProvider>> providers_;
};

}  // namespace

Result<std::unique_ptr<PersistedKey>> make_memory_key(std::string_view curve) {
  KeyFormat format;
  auto key = generate_ec_key(format, std::string(curve));
  if (!key) return std::unexpected(key.error());
  return std::make_unique<OpenSslKey>(std::move(format), std::move(*key));
}

std::unique_ptr<KeyStorage> open_key_storage_providers(std::string_view key_name) {
  return std::make_unique<LinuxKeyStorage>(key_name);
}

}  // namespace bv::platform
