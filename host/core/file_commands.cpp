#include "file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "dispatcher.hpp"
#include "error.hpp"
#include "fs_util.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;

namespace marlune {
namespace {

// A resolved path as the folder that holds it, open, and the one name inside it. Opening
// through the folder's descriptor, without following a link out of it, means a file
// swapped for a link after the scope check cannot redirect the operation.
struct InFolder {
  int dirFd = -1;
  std::string name;
  ~InFolder() {
    if (dirFd >= 0) ::close(dirFd);
  }
};

void openFolderOf(const fs::path& path, const FileScope& scope, const std::string& failed,
                  InFolder& out) {
  const fs::path dir = path.parent_path();
  // The scope reaches the folder itself and the names directly in it; a path whose parent
  // the scope does not reach is the folder itself, which is not a file.
  if (!path.has_parent_path() || !scope.allows(dir)) {
    throw HostError(failed + "it is the application-data folder itself, not a file");
  }
  out.dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.dirFd < 0) throw HostError(failed + systemReason(errno));
  out.name = path.filename().string();
}

std::string readWholeFile(const fs::path& path, const FileScope& scope) {
  const std::string failed = "failed to read " + path.string() + ": ";
  InFolder at;
  openFolderOf(path, scope, failed, at);
  // Non-blocking, so that a FIFO in the file's place cannot hold the worker forever.
  int fd = openBeneath(at.dirFd, at.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == EXDEV || err == ELOOP) {
      throw HostError(failed + "it is a link that leads out of the application-data folder");
    }
    throw HostError(failed + systemReason(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw HostError(failed + (S_ISDIR(st.st_mode) ? systemReason(EISDIR) : "not a regular file"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw HostError(failed + systemReason(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void makeDirectory(const fs::path& path, bool recursive) {
  const std::string failed = "failed to create directory " + path.string() + ": ";
  if (!recursive) {
    if (::mkdir(path.c_str(), 0777) != 0) throw HostError(failed + systemReason(errno));
    return;
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw HostError(failed + ec.message());
  // create_directories is content with an existing non-directory at the end.
  if (!fs::is_directory(path, ec)) throw HostError(failed + systemReason(EEXIST));
}

std::string bytesArg(const Json& args) {
  const Json& v = requireArg(args, "contents");
  if (!v.is_array()) throw HostError("argument `contents` must be an array of byte values");
  std::string bytes;
  bytes.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& b = v[i];
    const bool inRange =
        (b.is_number_unsigned() && b.get<std::uint64_t>() <= 255) ||
        (b.is_number_integer() && b.get<std::int64_t>() >= 0 && b.get<std::int64_t>() <= 255);
    if (!inRange) {
      throw HostError("argument `contents` must hold byte values 0-255; element " +
                      std::to_string(i) + " is " + b.dump());
    }
    bytes.push_back(static_cast<char>(b.get<int>()));
  }
  return bytes;
}

}  // namespace

Json FileCommands::createDirectory(const Json& args) const {
  const fs::path path = resolvePath(args, scope_, appDataDir_);
  makeDirectory(path, boolArg(args, "recursive", false));
  return nullptr;
}

Json FileCommands::pathExists(const Json& args) const {
  const fs::path path = resolvePath(args, scope_, appDataDir_);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) throw HostError("failed to check " + path.string() + ": " + ec.message());
  return exists;
}

Json FileCommands::readFileText(const Json& args) const {
  const fs::path path = resolvePath(args, scope_, appDataDir_);
  std::string text = readWholeFile(path, scope_);
  if (!isValidUtf8(text)) {
    throw HostError("failed to read " + path.string() + ": the file is not valid UTF-8");
  }
  return text;
}

// Written through a temporary file and a rename, so a crash or a full disk mid-way never
// leaves a truncated settings file behind. The temporary file goes beside the target, inside
// the folder, never in its parent.
Json FileCommands::writeFileContents(const Json& args) const {
  const std::string bytes = bytesArg(args);
  const fs::path path = resolvePath(args, scope_, appDataDir_);
  InFolder at;
  openFolderOf(path, scope_, "failed to write " + path.string() + ": ", at);
  writeFileAtomicAt(at.dirFd, at.name, bytes, path);
  return nullptr;
}

}  // namespace marlune
