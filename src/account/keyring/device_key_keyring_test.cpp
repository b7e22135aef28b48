// The device key against the real desktop keyring (the GUI test command provides one) and, where
// swtpm is installed, against a software TPM on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "account/account_testutil.h"
#include "account/device_key.h"
#include "account/dpop.h"
#include "base/poll_testutil.h"
#include "base/temp_dir_testutil.h"
#include "base/unique_fd.h"
#include "platform/linux/secret_service.h"

namespace bv::account {
namespace {

using testing::run_program;

using platform::secret::device_key_attributes;
using platform::secret::device_key_schema;

std::string fresh_name(std::string_view what) {
  static std::atomic<int> n{0};
  return "bv-test-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(n++);
}

platform::secret::Attributes software_item(const std::string& name) {
  return device_key_attributes(name, "software");
}

std::size_t items(const std::string& name) {
  return platform::secret::count(device_key_schema(), software_item(name)).value();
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
  EXPECT_TRUE(platform::secret::clear(device_key_schema(), software_item(name)));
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
  EXPECT_TRUE(platform::secret::clear(device_key_schema(), software_item(name)));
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

// The text names the item by its label and attributes, so that the user can remove it.
TEST(DeviceKeyKeyring, AStoredKeyThatCannotServeIsAnErrorAndNoNewKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"not a key at all",
       "error: Could not read the device public key: the stored key is unreadable."},
      {pkcs8_of_new_key("P-256").substr(0, 40),
       "error: Could not read the device public key: the stored key is unreadable."},
      {pkcs8_of_new_key("P-384"), "error: The device key is not a P-256 key."},
  };
  for (const auto& [stored, error] : cases) {
    const std::string name = fresh_name("corrupt");
    ASSERT_TRUE(platform::secret::store(device_key_schema(), software_item(name), "Label " + name,
                                        as_bytes(stored), false));
    EXPECT_EQ(probe(name),
              error + " Remove the keyring item \"Label " + name + "\" (name=" + name +
                  ", provider=software) to make a new device key, then sign in again.");
    EXPECT_EQ(items(name), 1u);
    EXPECT_TRUE(platform::secret::clear(device_key_schema(), software_item(name)));
  }
}

// On a session bus of its own, where the keyring that the bus starts on demand stays locked, the
// device key fails with the store's text at once: no file, no unlock prompt, no hang.
TEST(DeviceKeyKeyring, WithoutAKeyringTheErrorComesAtOnce) {
  bv::testutil::TempDir home("bv-no-keyring");
  const std::string line =
      probe(fresh_name("nokeyring"), {"HOME=" + home.path().string()}, {"dbus-run-session", "--"});
  // Debian's keyring is started by the bus and stays locked; without it the bus has no store.
  EXPECT_TRUE(line ==
                  "error: Could not create the device key (software (Secret Service): The "
                  "keyring is locked.)." ||
              line.starts_with("error: The name org.freedesktop.secrets was not provided"))
      << line;
}

// A key kept in a keyring that is locked now: the open's own error, and no second key.
TEST(DeviceKeyKeyring, ALockedKeyringIsReportedAsSuch) {
  bv::testutil::TempDir home("bv-locked-keyring");
  const std::string name = fresh_name("locked");
  const std::string probe_path = BV_DEVICE_KEY_PROBE;
  const auto run = run_program(
      {"dbus-run-session", "--", "sh", "-c",
       "echo '' | gnome-keyring-daemon --unlock --components=secrets >/dev/null; \"$0\" \"$1\"; "
       "\"$0\" --lock-keyring; \"$0\" \"$1\"",
       probe_path, name},
      // A keyring daemon of its own: the run's daemon is found through the runtime folder.
      {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + home.path().string()});
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < run.out.size();) {
    const std::size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at, end - at));
    at = end == std::string::npos ? run.out.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_TRUE(lines[0].starts_with("software (Secret Service) ")) << lines[0];
  EXPECT_EQ(lines[1], "locked");
  EXPECT_EQ(lines[2], "error: The keyring is locked.");
}

// swtpm serving a fresh TPM on loopback. The provider's TCTI talks to a command port and to a
// control port right after it, and swtpm takes only ports for a listening command socket: the test
// asks the system for a free port, checks that the next one is free too, and starts swtpm on the
// pair; when another program took either meanwhile, swtpm ends and the next pair is tried.
class SoftwareTpm {
 public:
  SoftwareTpm() : state_("bv-swtpm") {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int port = free_port_pair();
      if (port > 0 && start(port)) port_ = port;
    }
  }
  ~SoftwareTpm() { stop(); }
  SoftwareTpm(const SoftwareTpm&) = delete;
  SoftwareTpm& operator=(const SoftwareTpm&) = delete;

  // The same TPM (its state kept) back on its ports.
  [[nodiscard]] bool restart() { return port_ > 0 && start(port_); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string tcti() const {
    return "TPM2OPENSSL_TCTI=swtpm:host=127.0.0.1,port=" + std::to_string(port_);
  }

 private:
  static int bound(int port, UniqueFd* fd) {
    fd->reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (!*fd || ::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return 0;
    }
    return ntohs(addr.sin_port);
  }
  static int free_port_pair() {
    UniqueFd first, second;
    const int port = bound(0, &first);
    const bool next_free = port > 0 && port < 65535 && bound(port + 1, &second) == port + 1;
    return next_free ? port : 0;
  }
  bool start(int port) {
    const std::string pid_file = (state_.path() / "pid").string();
    std::filesystem::remove(pid_file);
    std::vector<std::string> argv = {"swtpm",
                                     "socket",
                                     "--tpm2",
                                     "--server",
                                     "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port),
                                     "--ctrl",
                                     "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port + 1),
                                     "--tpmstate",
                                     "dir=" + state_.path().string(),
                                     "--pid",
                                     "file=" + pid_file,
                                     "--flags",
                                     "not-need-init,startup-clear"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "swtpm", nullptr, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    // swtpm writes its pid file once it listens; it ends at once when a port was taken.
    const auto give_up =
        std::chrono::steady_clock::now() + bv::testutil::scaled(std::chrono::seconds(60));
    while (!std::filesystem::exists(pid_file)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bv::testutil::TempDir state_;
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string tpm_missing() {
  if (::system("command -v swtpm >/dev/null 2>&1") != 0) return "swtpm";
  const std::string module = std::string(OPENSSL_info(OPENSSL_INFO_MODULES_DIR)) + "/tpm2.so";
  if (!std::filesystem::exists(module)) return "the tpm2 provider of OpenSSL (tpm2-openssl)";
  return {};
}

TEST(DeviceKeyTpm, MadeInTheTpmReopenedByASecondProcessAndItsProofsVerify) {
  if (auto missing = tpm_missing(); !missing.empty()) {
    GTEST_SKIP() << missing << " is not installed; scripts/deps.sh installs it";
  }
  SoftwareTpm tpm;
  ASSERT_GT(tpm.port(), 0) << "swtpm did not start";
  const std::string name = fresh_name("tpm");
  const auto first = run_program({BV_DEVICE_KEY_PROBE, name, "--proof"}, {tpm.tcti()});
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string label_and_thumbprint = first.out.substr(0, first.out.find('\n'));
  ASSERT_TRUE(label_and_thumbprint.starts_with("TPM (tpm2-openssl) ")) << first.out;

  const auto second = run_program({BV_DEVICE_KEY_PROBE, name, "--proof"}, {tpm.tcti()});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out.substr(0, second.out.find('\n')), label_and_thumbprint);
  EXPECT_EQ(items(name), 0u);  // nothing was made in the software provider

  // Both processes' proofs verify against their embedded key, whose thumbprint is the same.
  std::vector<std::string> check = {"node", BV_SOURCE_DIR "/tests/peers/jose-check.mjs"};
  for (const auto* run : {&first, &second}) {
    const auto begin = run->out.find('\n') + 1;
    check.push_back(run->out.substr(begin, run->out.find('\n', begin) - begin));
  }
  const auto verified = run_program(check);
  ASSERT_EQ(verified.status, 0);
  const std::string thumbprint = label_and_thumbprint.substr(label_and_thumbprint.rfind(' ') + 1);
  const std::string expected = "\"ok\":true,";
  std::size_t lines = 0;
  for (std::size_t at = 0; at < verified.out.size(); at = verified.out.find('\n', at) + 1) {
    const std::string line = verified.out.substr(at, verified.out.find('\n', at) - at);
    EXPECT_NE(line.find(expected), std::string::npos) << line;
    EXPECT_NE(line.find("\"thumbprint\":\"" + thumbprint + "\""), std::string::npos) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  const auto tpm_item = device_key_attributes(name, "tpm2");
  EXPECT_EQ(platform::secret::count(device_key_schema(), tpm_item).value(), 1u);
  EXPECT_TRUE(platform::secret::clear(device_key_schema(), tpm_item));
}

// The TPM that made the key does not answer at start: the key item says so, the device key fails
// with that, and no software key takes its place; once the TPM is back, the same key serves. A
// TPM that was cleared (a fresh one) cannot load the key: the error names the item to remove.
TEST(DeviceKeyTpm, ASilentTpmIsAnErrorAndItsKeyServesAgainWhenItIsBack) {
  if (auto missing = tpm_missing(); !missing.empty()) {
    GTEST_SKIP() << missing << " is not installed; scripts/deps.sh installs it";
  }
  SoftwareTpm tpm;
  ASSERT_GT(tpm.port(), 0) << "swtpm did not start";
  const std::string name = fresh_name("tpm-silent");
  const std::string first = probe(name, {tpm.tcti()});
  ASSERT_TRUE(first.starts_with("TPM (tpm2-openssl) ")) << first;

  tpm.stop();
  const std::string silent = probe(name, {tpm.tcti()});
  EXPECT_TRUE(silent.starts_with("error: The device's security chip did not answer: ")) << silent;
  // Without any TPM configured, the item still decides.
  const std::string absent = probe(name, {"TPM2OPENSSL_TCTI="});
  EXPECT_TRUE(absent.starts_with("error: The device's security chip did not answer: ")) << absent;
  EXPECT_EQ(items(name), 0u);

  ASSERT_TRUE(tpm.restart());
  EXPECT_EQ(probe(name, {tpm.tcti()}), first);

  SoftwareTpm cleared;
  ASSERT_GT(cleared.port(), 0) << "swtpm did not start";
  const std::string lost = probe(name, {cleared.tcti()});
  EXPECT_TRUE(lost.starts_with("error: ")) << lost;
  EXPECT_NE(lost.find("Remove the keyring item \"Brivano Vesk device key: " + name +
                      "\" (name=" + name + ", provider=tpm2)"),
            std::string::npos)
      << lost;
  EXPECT_EQ(items(name), 0u);
  const auto tpm_item = device_key_attributes(name, "tpm2");
  EXPECT_EQ(platform::secret::count(device_key_schema(), tpm_item).value(), 1u);
  EXPECT_TRUE(platform::secret::clear(device_key_schema(), tpm_item));
}

}  // namespace
}  // namespace bv::account
