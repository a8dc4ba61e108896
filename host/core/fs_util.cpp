/*
 * Replaces files by way of a temporary one, opens files without leaving a folder, and clears away
 * what interrupted writes left. A write creates the temporary file, sets its permissions, fills,
 * flushes and closes it, renames it and syncs the folder, in that order; until the rename has
 * succeeded, TempFile removes it when a step throws. writeFileAtomic only opens the parent folder
 * and hands over to writeFileAtomicAt, which works relative to that descriptor. createTemp and
 * isOurTemporary must agree on the form of the name.
 */
#include "fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "error.hpp"

namespace fs = std::filesystem;

namespace marlune {
namespace {

[[noreturn]] void fail(const fs::path& target, const std::string& what, int err) {
  throw HostError("failed to write " + target.string() + ": " + what + systemReason(err));
}

constexpr std::string_view kTempMark = ".tmp-";

// Closes its descriptor on every way out of the scope, exceptions included. A negative value is
// accepted, so the result of open can be wrapped first and checked afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  // Takes over `fd` but only borrows `dirFd`, which must stay open until this object is gone
  // because the destructor unlinks through it.
  TempFile(int dirFd, int fd, std::string name) : dirFd_(dirFd), fd_(fd), name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Closes now and reports close's own error (it can carry a delayed write error).
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close failed: Linux has freed the number by then, and a second close could
    // hit a descriptor another thread has just opened.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void release() { name_.clear(); }

 private:
  int dirFd_;
  int fd_;
  std::string name_;
};

// The process id comes first because isOurTemporary reads it back to find the writer. The counter
// keeps the threads of one process apart.
std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rng() & 0xffffffffu);
}

TempFile createTemp(int dirFd, const std::string& target, const fs::path& shownAs) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Hidden, so a half-written file does not look like a real one to anyone listing.
    std::string name(1, '.');
    name += target;
    name += kTempMark;
    name += randomSuffix();
    int fd =
        ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Built directly in the caller's variable, so the deleted copy constructor is not needed and
    // the cleanup runs once.
    if (fd >= 0) return TempFile(dirFd, fd, std::move(name));
    // Only a name already taken is worth another try; any other error would come back with a new
    // suffix too.
    if (errno != EEXIST) fail(shownAs, "", errno);
  }
  fail(shownAs, "", EEXIST);
}

void syncDirectory(int dirFd, const fs::path& shownAs) {
  // Some file systems cannot sync a directory at all; the rename is done either way.
  if (::fsync(dirFd) != 0 && errno != EINVAL && errno != EROFS && errno != EBADF) {
    fail(shownAs, "cannot sync its directory: ", errno);
  }
}

bool isOurTemporary(const std::string& name, pid_t& pid) {
  // ".NAME.tmp-PID-COUNTER-RANDOM"
  const std::size_t mark = name.rfind(kTempMark);
  // In ".a.tmp-12-0-7" the mark stands at 2, the least that leaves room for the dot and one
  // character of the target's name.
  if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2) return false;
  const std::string rest = name.substr(mark + kTempMark.size());
  unsigned long long p = 0, c = 0, r = 0;
  int used = 0;
  // %n gives the length consumed, so trailing text is refused. The test of the first character is
  // needed because %llu would also take leading blanks or a sign.
  if (std::sscanf(rest.c_str(), "%llu-%llu-%llu%n", &p, &c, &r, &used) != 3 ||
      static_cast<std::size_t>(used) != rest.size() || rest[0] < '0' || rest[0] > '9') {
    return false;
  }
  pid = static_cast<pid_t>(p);
  // Refuses a number that does not fit pid_t. kill would also read zero or a negative value as a
  // process group.
  return pid > 0 && static_cast<unsigned long long>(pid) == p;
}

}  // namespace

std::string systemReason(int err) {
  return std::error_code(err, std::system_category()).message();
}

int openBeneath(int dirFd, const std::string& name, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a mode when the flags create nothing, where openat would ignore it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // Before Linux 5.6 (or where a sandbox filters openat2): the name is one component,
  // so refusing every link keeps the open inside the folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "..") {
    // The same error openat2 gives for a path that leaves the folder, so callers need to know only
    // one.
    errno = EXDEV;
    return -1;
  }
  return ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int removeStaleTemporaries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    // Some file systems do not report the type and answer DT_UNKNOWN; then the name alone decides.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (!isOurTemporary(e->d_name, pid)) continue;
    // Signal 0 only asks whether the process exists. EPERM means it does but may not be signalled,
    // so ESRCH alone marks the writer as gone.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still writing
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

void writeFileAtomic(const fs::path& target, std::string_view bytes) {
  if (target.empty() || !target.has_filename() || target.filename() == "." ||
      target.filename() == "..") {
    throw HostError("failed to write " + target.string() + ": not a file name");
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) fail(target, "", errno);
  writeFileAtomicAt(dirFd.get(), target.filename().string(), bytes, target);
}

void writeFileAtomicAt(int dirFd, const std::string& name, std::string_view bytes,
                       const fs::path& shownAs) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw HostError("failed to write " + shownAs.string() + ": not a file name");
  }
  TempFile tmp = createTemp(dirFd, name, shownAs);

  // Keep the permissions a plain overwrite would have kept.
  struct stat st {};
  // The link itself is looked at, not what it points to, so a link's target never lends its mode
  // to the new file.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    if (::fchmod(tmp.fd(), st.st_mode & 07777) != 0) fail(shownAs, "", errno);
  }

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(tmp.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(shownAs, "", errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The bytes must be on disk before the rename, or a crash could leave the new name on an empty
  // or partial file.
  if (::fsync(tmp.fd()) != 0) fail(shownAs, "", errno);
  if (int err = tmp.close()) fail(shownAs, "", err);
  if (::renameat(dirFd, tmp.name().c_str(), dirFd, name.c_str()) != 0) fail(shownAs, "", errno);
  // The temporary name no longer exists after the rename, so the destructor must not try to unlink
  // it.
  tmp.release();
  syncDirectory(dirFd, shownAs);
}

void createPrivateDirectories(const fs::path& dir) {
  fs::path path;
  // Normalising first means that "a/../b" creates only "b".
  for (const fs::path& part : dir.lexically_normal()) {
    path /= part;
    if (part.empty()) continue;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    // Trying mkdir before looking tolerates another process creating the folder at the same
    // moment. stat follows links, so a link to a folder will do as well.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw HostError("cannot create the folder " + path.string() + ": " + systemReason(err));
  }
}

}  // namespace marlune
