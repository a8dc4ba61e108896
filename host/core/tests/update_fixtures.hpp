/*
 * Builds updater test inputs in memory: a gzip-compressed tar from a list of entry descriptions,
 * and minisign key and signature texts from a fresh libsodium key pair. makeTarGz writes the
 * entries in list order and checks neither paths nor link targets, so the caller alone decides
 * what the archive holds. A TestKey keeps one key pair and key id, and both texts it writes draw
 * on them, so a signature matches the public key text of the same object.
 */
#pragma once
// Test fixtures for the updater: release archives built entry by entry with libarchive (so
// hostile entries can be made exactly), and minisign keys and signatures made with libsodium.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "update_minisign.hpp"

namespace marlune::testing {

struct ArchiveItem {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice } kind = File;
  std::string path;
  std::string data;  // file contents, or the link target
  // Octal permission bits, passed on unmasked, so 04755 asks for setuid as well.
  int mode = 0644;
};

inline std::string makeTarGz(const std::vector<ArchiveItem>& items) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The compressed archive must fit in this buffer, because the memory writer does not grow it.
  // `used` receives the number of bytes written.
  std::vector<char> buf(1024 * 1024);
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open_memory");
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.path.c_str());
    archive_entry_set_perm(e, it.mode);
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (it.kind) {
      case ArchiveItem::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The tar header precedes the contents and records their length, so the size is set before
        // the header is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
        break;
      case ArchiveItem::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case ArchiveItem::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, it.data.c_str());
        break;
      case ArchiveItem::Hardlink:
        // A hard link entry carries only the name of its target; the contents belong to the entry
        // it names.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, it.data.c_str());
        break;
      case ArchiveItem::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      case ArchiveItem::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive_write_header: ") + archive_error_string(a));
    // Only regular files have contents to write. For links, `data` has already gone into the
    // header as the target.
    if (it.kind == ArchiveItem::File && !it.data.empty())
      archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and the gzip trailer, so `used` is final only
  // afterwards.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A minisign key pair made with libsodium.
struct TestKey {
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  TestKey() {
    // A repeated sodium_init returns 1, so only a negative result is a failure and several keys
    // can be made in one process.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(keyId.data(), keyId.size());
  }

  // The encoded line holds 2 + 8 + 32 = 42 bytes: algorithm, key id, public key.
  std::string publicKeyFile() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(keyId.data()), keyId.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: test key\n" + base64Encode(raw) + "\n";
  }

  // Makes two signatures: one over the data, or over its 64-byte hash when `prehashed` is set, and
  // a global one that binds the trusted comment to the first.
  std::string signatureFile(const std::string& data, bool prehashed,
                            const std::string& trusted = "timestamp:1700000000\tfile:x") const {
    std::array<unsigned char, 64> sig{};
    if (prehashed) {
      unsigned char h[64];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, h, sizeof h, sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk.data());
    }
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(keyId.data()), keyId.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The global signature covers the 64 signature bytes followed by the comment text, without its
    // "trusted comment: " label.
    std::vector<unsigned char> g(sig.begin(), sig.end());
    g.insert(g.end(), trusted.begin(), trusted.end());
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, g.data(), g.size(), sk.data());
    return "untrusted comment: signature from test key\n" + base64Encode(raw) +
           "\ntrusted comment: " + trusted + "\n" +
           base64Encode(std::string(reinterpret_cast<const char*>(global.data()), 64)) + "\n";
  }
};

}  // namespace marlune::testing
