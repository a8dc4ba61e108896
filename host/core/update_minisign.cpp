/*
 * Decodes minisign keys and signatures and checks a file's bytes against them. Each text is split
 * into lines, and the base64 line with the key or signature is unpacked by fixed offsets: two
 * algorithm bytes, eight of key id, then the key or signature itself. Refusals are thrown as
 * std::runtime_error, and verification returns nothing, so coming back normally is the only sign
 * of success.
 */
#include "update_minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace marlune {
namespace {

// Can be repeated at will: sodium_init returns 1 once the library is set up, and only a negative
// result is a failure.
void ensureSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// The results are views into text, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::string base64Decode(std::string_view text) {
  ensureSodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at the first character it cannot use and still
  // reports success, so the position has to be compared too: "QUJD" followed by a newline stops at
  // 4 of 5 and is refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    throw std::runtime_error("invalid base64");
  out.resize(len);
  return out;
}

std::string base64Encode(std::string_view bytes) {
  ensureSodium();
  // The length from libsodium counts a terminating NUL: 3 bytes need 5, of which 4 are kept.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

MinisignPublicKey parseMinisignPublicKey(std::string_view fileText) {
  auto ls = lines(fileText);
  while (!ls.empty() && ls.back().empty()) ls.pop_back();
  if (ls.empty()) throw std::runtime_error("the public key is empty");
  if (ls.size() == 2 && ls[0].substr(0, kUntrusted.size()) != kUntrusted)
    throw std::runtime_error("the public key's first line is not an untrusted comment");
  if (ls.size() > 2) throw std::runtime_error("the public key has too many lines");
  const std::string raw = base64Decode(ls.back());
  // 2 algorithm bytes + 8 of key id + 32 of key.
  if (raw.size() != 42) throw std::runtime_error("the public key has the wrong length");
  if (raw[0] != 'E' || raw[1] != 'd') throw std::runtime_error("the public key is not Ed25519");
  MinisignPublicKey pk;
  std::memcpy(pk.keyId.data(), raw.data() + 2, 8);
  std::memcpy(pk.key.data(), raw.data() + 10, 32);
  return pk;
}

MinisignPublicKey decodeMinisignPublicKey(std::string_view base64OfFile) {
  // The decoded temporary lives until the parser returns, and the parser copies what it keeps, so
  // no view dangles.
  return parseMinisignPublicKey(base64Decode(base64OfFile));
}

MinisignSignature parseMinisignSignature(std::string_view fileText) {
  auto ls = lines(fileText);
  while (!ls.empty() && ls.back().empty()) ls.pop_back();
  if (ls.size() != 4) throw std::runtime_error("the signature does not have four lines");
  if (ls[0].substr(0, kUntrusted.size()) != kUntrusted)
    throw std::runtime_error("the signature's first line is not an untrusted comment");
  const std::string raw = base64Decode(ls[1]);
  // 2 algorithm bytes + 8 of key id + 64 of signature; the case of the second letter then tells
  // the two forms apart.
  if (raw.size() != 74) throw std::runtime_error("the signature has the wrong length");
  MinisignSignature sig;
  if (raw[0] == 'E' && raw[1] == 'D')
    sig.prehashed = true;
  else if (raw[0] == 'E' && raw[1] == 'd')
    sig.prehashed = false;
  else
    throw std::runtime_error("unsupported signature algorithm");
  std::memcpy(sig.keyId.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  if (ls[2].substr(0, kTrusted.size()) != kTrusted)
    throw std::runtime_error("the signature's third line is not a trusted comment");
  // Kept exactly as written, since the global signature covers these bytes; trimming or rewording
  // them would make it fail.
  sig.trustedComment = std::string(ls[2].substr(kTrusted.size()));
  const std::string global = base64Decode(ls[3]);
  if (global.size() != 64) throw std::runtime_error("the global signature has the wrong length");
  std::memcpy(sig.globalSignature.data(), global.data(), 64);
  return sig;
}

MinisignSignature decodeMinisignSignature(std::string_view base64OfFile) {
  return parseMinisignSignature(base64Decode(base64OfFile));
}

void verifyMinisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                    std::string_view data) {
  ensureSodium();
  if (sig.keyId != key.keyId)
    throw std::runtime_error("the signature was made with another key (key id mismatch)");
  int ok;
  if (sig.prehashed) {
    // Unkeyed BLAKE2b at its full 64 bytes. The length feeds into the hash, so a shorter buffer
    // would give an unrelated digest.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig.signature.data(),
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.key.data());
  }
  if (ok != 0) throw std::runtime_error("the signature does not match the file");
  // The second signature covers the 64 signature bytes followed by the comment, in that order,
  // which ties the comment to this very signature.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
  if (crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    throw std::runtime_error("the trusted comment's signature does not hold");
}

}  // namespace marlune
