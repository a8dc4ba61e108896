#include "fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "error.hpp"

namespace fs = std::filesystem;

namespace marlune {
namespace {

std::string reason(int err) {
  return std::error_code(err, std::system_category()).message();
}

[[noreturn]] void fail(const fs::path& target, const std::string& what, int err) {
  throw HostError("failed to write " + target.string() + ": " + what + reason(err));
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Closes now and reports close's own error (it can carry a delayed write error).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  fs::path path_;
};

std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rng() & 0xffffffffu);
}

TempFile createTemp(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Hidden, so a half-written file does not look like a real one to anyone listing.
    std::string name(1, '.');
    name += target.filename().string();
    name += ".tmp-";
    name += randomSuffix();
    fs::path tmp = dir / name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(fd, std::move(tmp));
    if (errno != EEXIST) fail(target, "", errno);
  }
  fail(target, "", EEXIST);
}

void syncDirectory(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(target, "cannot open its directory to sync it: ", errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory at all; the rename is done either way.
  if (rc != 0 && err != EINVAL && err != EROFS) fail(target, "cannot sync its directory: ", err);
}

}  // namespace

void writeFileAtomic(const fs::path& target, std::string_view bytes) {
  if (target.empty() || !target.has_filename()) {
    throw HostError("failed to write " + target.string() + ": not a file name");
  }
  TempFile tmp = createTemp(target);

  // Keep the permissions a plain overwrite would have kept.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::fchmod(tmp.fd(), st.st_mode & 07777) != 0) fail(target, "", errno);
  }

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(tmp.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(target, "", errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(tmp.fd()) != 0) fail(target, "", errno);
  if (int err = tmp.close()) fail(target, "", err);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) fail(target, "", errno);
  tmp.release();
  syncDirectory(target);
}

void createPrivateDirectories(const fs::path& dir) {
  fs::path path;
  for (const fs::path& part : dir.lexically_normal()) {
    path /= part;
    if (part.empty()) continue;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw HostError("cannot create the folder " + path.string() + ": " + reason(err));
  }
}

}  // namespace marlune
