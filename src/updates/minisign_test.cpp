/*
 * Exercises minisign verification against keys and signatures made by the minisign command-line
 * tool. SetUp makes two key pairs, writes the data to a file for the tool to sign, and parses the
 * signer's public key once. The cases check the returned trusted comment for both algorithms, the
 * error code of each kind of tampering, and which texts parse_public_key rejects.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "updates/minisign_testutil.h"

namespace bv::updates::minisign {
namespace {

using bv::testutil::TempDir;
using testing::make_minisign_key;
using testing::minisign_sign;

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_minisign_key(dir.path(), "release");
    auto other_made = make_minisign_key(dir.path(), "other");
    // Without the minisign tool installed every case stops here.
    ASSERT_TRUE(made && other_made) << "minisign could not make keys";
    signer = *made;
    other = *other_made;
    file = dir / "app.bin";
    std::ofstream(file, std::ios::binary) << data;
    auto parsed = parse_public_key(signer.public_key);
    ASSERT_TRUE(parsed) << parsed.error().text;
    key = *parsed;
  }

  TempDir dir;
  testing::MinisignKey signer, other;
  std::filesystem::path file;
  // The length is given explicitly because the literal holds a NUL byte; building the string from
  // the pointer alone would stop at it. The high byte checks that data is passed through as raw
  // bytes.
  std::string data = std::string("new build\0\x01\xff", 13);
  PublicKey key;
};

TEST_F(MinisignTest, AcceptsBothFormsAndReturnsTheTrustedComment) {
  // false signs the BLAKE2b-512 digest ("ED") and true signs the whole file ("Ed"); both must
  // yield the same trusted comment.
  for (bool legacy : {false, true}) {
    auto sig = minisign_sign(signer, file, "version:9.9.9", legacy);
    ASSERT_TRUE(sig);
    auto comment = verify(key, *sig, data);
    ASSERT_TRUE(comment) << legacy << ": " << comment.error().text;
    EXPECT_EQ(*comment, "version:9.9.9");
  }
  // The key file as a whole reads like its base64 line.
  auto whole =
      parse_public_key("untrusted comment: minisign public key\n" + signer.public_key + "\n");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->key, key.key);
  EXPECT_EQ(whole->key_id, key.key_id);
}

// Replaces line `index` (from 0) of a signature file text.
std::string with_line(const std::string& sig, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::stringstream in(sig);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(MinisignTest, RefusesEveryTamperingWithItsCode) {
  auto prehashed = minisign_sign(signer, file, "version:9.9.9");
  auto legacy = minisign_sign(signer, file, "version:9.9.9", true);
  auto by_other = minisign_sign(other, file, "version:9.9.9");
  ASSERT_TRUE(prehashed && legacy && by_other);

  std::string tampered_data = data;
  // Flips the lowest bit of the first byte, so the length stays the same and only the content
  // differs.
  tampered_data[0] ^= 1;

  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    ErrorCode code;
  };
  const Case cases[] = {
      {"tampered file", *prehashed, tampered_data, ErrorCode::refused},
      {"tampered file, legacy", *legacy, tampered_data, ErrorCode::refused},
      {"longer file", *prehashed, data + "x", ErrorCode::refused},
      {"tampered trusted comment", with_line(*prehashed, 2, "trusted comment: version:9.9.10"),
       data, ErrorCode::refused},
      {"other key id", *by_other, data, ErrorCode::refused},
      {"three lines", with_line(*prehashed, 3, ""), data, ErrorCode::invalid_input},
      {"no trusted comment prefix", with_line(*prehashed, 2, "version:9.9.9"), data,
       ErrorCode::invalid_input},
      {"signature not base64", with_line(*prehashed, 1, "RW!!"), data, ErrorCode::invalid_input},
      {"empty", "", data, ErrorCode::invalid_input},
  };
  for (const Case& c : cases) {
    auto r = verify(key, c.signature, c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what << ": " << r.error().text;
  }
  // The other key's id differs from the signer's, so the id comparison fails before any Ed25519
  // check.
  EXPECT_EQ(verify(key, *by_other, data).error().text, "the signature was made with another key");
  // The untrusted comment is what its name says: nothing depends on it.
  EXPECT_TRUE(verify(key, with_line(*prehashed, 0, "untrusted comment: hi"), data));
}

TEST_F(MinisignTest, ASignatureOfAnotherKeyUnderThisKeysIdIsRefusedByEd25519) {
  auto by_other = minisign_sign(other, file, "version:9.9.9");
  ASSERT_TRUE(by_other);
  PublicKey other_key = parse_public_key(other.public_key).value();
  // The id now passes the comparison, so the Ed25519 check with the signer's key is what rejects
  // the other key's signature.
  other_key.key = key.key;  // the id matches; the key that must verify is this one
  auto r = verify(other_key, *by_other, data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the signature does not match");
}

TEST(MinisignKey, RefusesWhatIsNotAPublicKey) {
  // Each text fails either the line count or the decoded length and prefix check; "a\nb\nc" has
  // three lines.
  for (std::string_view text : {"", "not base64", "RWQ=", "a\nb\nc",
                                // A signature line is base64 too, but 74 bytes and not "Ed".
                                "RUSyuLgKqX5QfFlb/Pr+UkWDx0PwCLJq1lDRrtl/"
                                "bC4eJcECwuOovuw+iKK6imYPeO0nMxmMt+4/2gRtOQ4U2fKthfB4pu1/8AI="}) {
    auto r = parse_public_key(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
  }
}

}  // namespace
}  // namespace bv::updates::minisign
