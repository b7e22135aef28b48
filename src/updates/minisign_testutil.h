#pragma once
// For tests: key pairs and signatures made by the minisign command-line tool.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "net/http_testutil.h"

namespace bv::updates::testing {

struct MinisignKey {
  std::filesystem::path secret;
  std::string public_key;  // the base64 line of the public key file
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A key pair without a password in `dir`, named `name`; none when minisign failed.
inline std::optional<MinisignKey> make_minisign_key(const std::filesystem::path& dir,
                                                    const std::string& name) {
  MinisignKey key{dir / (name + ".key"), {}};
  const auto pub = dir / (name + ".pub");
  if (!net::testing::run_command(
          {"minisign", "-G", "-W", "-p", pub.string(), "-s", key.secret.string()})) {
    return std::nullopt;
  }
  std::string text = read_text(pub);
  std::size_t start = text.find('\n');
  if (start == std::string::npos) return std::nullopt;
  key.public_key = text.substr(start + 1);
  while (!key.public_key.empty() && key.public_key.back() == '\n') key.public_key.pop_back();
  return key;
}

// The signature file text of `file` with `trusted_comment`; the older whole-file form when
// `legacy`. None when minisign failed.
inline std::optional<std::string> minisign_sign(const MinisignKey& key,
                                                const std::filesystem::path& file,
                                                const std::string& trusted_comment,
                                                bool legacy = false) {
  const auto sig = std::filesystem::path(file.string() + ".minisig");
  std::filesystem::remove(sig);
  std::vector<std::string> argv = {"minisign", "-S",           "-s", key.secret.string(),
                                   "-m",       file.string(),  "-x", sig.string(),
                                   "-t",       trusted_comment};
  if (legacy) argv.push_back("-l");
  if (!net::testing::run_command(argv)) return std::nullopt;
  return read_text(sig);
}

}  // namespace bv::updates::testing
