#include "update_minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "temp_env.hpp"
#include "update_fixtures.hpp"

using namespace marlune;
using marlune::testing::TempDir;
using marlune::testing::TestKey;

namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Verifies the way the update check does: both texts arrive base64-encoded.
void verify(const std::string& pubFile, const std::string& sigFile, const std::string& data) {
  verifyMinisign(decodeMinisignPublicKey(base64Encode(pubFile)),
                 decodeMinisignSignature(base64Encode(sigFile)), data);
}

bool holds(const std::string& pubFile, const std::string& sigFile, const std::string& data) {
  try {
    verify(pubFile, sigFile, data);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The minisign tool, signing with a fresh password-less key in `dir`.
struct ToolKey {
  std::filesystem::path dir;
  explicit ToolKey(const std::filesystem::path& d) : dir(d) {
    const std::string cmd = "minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" +
                            (dir / "k.key").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed (installed?)");
  }
  std::string pub() const { return readFile(dir / "k.pub"); }
  std::string sign(const std::string& data, bool legacy) const {
    writeFile(dir / "file", data);
    const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                            (dir / "k.key").string() + "' -m '" + (dir / "file").string() +
                            "' -x '" + (dir / "file.sig").string() +
                            "' -t 'release 0.3.1' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return readFile(dir / "file.sig");
  }
};

}  // namespace

TEST(Minisign, AcceptsBothFormsFromTheToolAndFromLibsodium) {
  TempDir tmp;
  ToolKey tool(tmp.path());
  TestKey own;
  const std::string data = std::string("release bytes\0with a NUL", 24);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    const std::string toolSig = tool.sign(data, legacy);
    EXPECT_NO_THROW(verify(tool.pub(), toolSig, data));
    EXPECT_EQ(decodeMinisignSignature(base64Encode(toolSig)).prehashed, !legacy);
    EXPECT_EQ(decodeMinisignSignature(base64Encode(toolSig)).trustedComment, "release 0.3.1");
    EXPECT_NO_THROW(verify(own.publicKeyFile(), own.signatureFile(data, !legacy), data));
    // The key line alone is a public key too.
    const std::string pub = tool.pub();
    EXPECT_NO_THROW(verifyMinisign(parseMinisignPublicKey(pub.substr(pub.find('\n') + 1)),
                                   parseMinisignSignature(toolSig), data));
  }
}

TEST(Minisign, RefusesEveryAlteredOrForeignSignature) {
  TempDir tmp;
  ToolKey tool(tmp.path());
  TestKey key, other;
  const std::string data = "the release archive";
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed ED" : "legacy Ed");
    const std::string sig = key.signatureFile(data, prehashed, "trusted text");
    ASSERT_TRUE(holds(key.publicKeyFile(), sig, data));

    // Another key, with its own key id.
    EXPECT_FALSE(holds(other.publicKeyFile(), sig, data));
    EXPECT_FALSE(holds(key.publicKeyFile(), tool.sign(data, !prehashed), data));
    // Same key bytes, another key id: refused before any curve arithmetic.
    TestKey renamed = key;
    renamed.keyId[0] ^= 1;
    EXPECT_FALSE(holds(renamed.publicKeyFile(), sig, data));
    // Right key id, wrong key.
    TestKey impostor = other;
    impostor.keyId = key.keyId;
    EXPECT_FALSE(holds(impostor.publicKeyFile(), sig, data));
    // Tampered file.
    EXPECT_FALSE(holds(key.publicKeyFile(), sig, "the release archivE"));
    EXPECT_FALSE(holds(key.publicKeyFile(), sig, data + "x"));
    // Tampered trusted comment (the file signature still holds, the global one does not).
    EXPECT_FALSE(holds(key.publicKeyFile(), replaced(sig, "trusted text", "trusted texT"), data));
    // Truncated: lines missing, or the signature line cut short.
    EXPECT_FALSE(holds(key.publicKeyFile(), sig.substr(0, sig.find("trusted comment")), data));
    const std::size_t line2 = sig.find('\n') + 1;
    EXPECT_FALSE(holds(key.publicKeyFile(),
                       sig.substr(0, line2 + 20) + sig.substr(sig.find('\n', line2)), data));
    // Garbage base64, in the signature line, in the outer encoding, in the key.
    EXPECT_FALSE(holds(key.publicKeyFile(), replaced(sig, sig.substr(line2, 4), "!!!!"), data));
    EXPECT_THROW(decodeMinisignSignature("not base64 at all"), std::runtime_error);
    EXPECT_THROW(decodeMinisignPublicKey(base64Encode("untrusted comment: x\n@@@@\n")),
                 std::runtime_error);
  }
}

TEST(Minisign, Base64IsStrict) {
  EXPECT_EQ(base64Decode(base64Encode("any\x01\xff bytes")), "any\x01\xff bytes");
  for (const char* bad : {"QUJD\n", "QUJ", "QU=D", " QUJD"})
    EXPECT_THROW(base64Decode(bad), std::runtime_error) << bad;
}
