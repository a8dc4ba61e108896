#pragma once
// minisign signatures checked with libsodium: the prehashed form ("ED", Ed25519 over the
// BLAKE2b-512 of the file) and the legacy form ("Ed", over the file itself). The key id of
// the signature must match the key's, and the trusted comment's global signature must hold.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marlune {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> globalSignature{};
};

// Decoders throw std::runtime_error with the reason.

// The contents of a minisign public-key file (comment line, then the key line), or the key
// line alone.
MinisignPublicKey parseMinisignPublicKey(std::string_view fileText);
// base64 of a public-key file, the form the build option holds.
MinisignPublicKey decodeMinisignPublicKey(std::string_view base64OfFile);

// The contents of a minisign signature file (four lines).
MinisignSignature parseMinisignSignature(std::string_view fileText);
// base64 of a signature file, the form a release manifest carries.
MinisignSignature decodeMinisignSignature(std::string_view base64OfFile);

// Throws std::runtime_error when the signature does not hold for `data` under `key`.
void verifyMinisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                    std::string_view data);

// Strict standard base64 (padding required, no whitespace); throws on anything else.
std::string base64Decode(std::string_view text);
std::string base64Encode(std::string_view bytes);

}  // namespace marlune
