#include "update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace marlune {
namespace {

using ReadHandle = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteHandle = std::unique_ptr<archive, decltype(&archive_write_free)>;

ReadHandle openArchive(std::string_view bytes) {
  ReadHandle a(archive_read_new(), &archive_read_free);
  if (!a) throw std::runtime_error("out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("not a gzip-compressed tar archive: ") +
                             archive_error_string(a.get()));
  return a;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < parts.size(); ++i) s += (s.empty() ? "" : "/") + parts[i];
  return s;
}

// One entry, checked: its place inside the bundle and, for a hard link, its target's.
struct CheckedEntry {
  std::string relative;  // "" for the top-level folder itself
  std::string hardlink;  // relative target, for hard links
  bool isMarker = false;
};

class EntryChecker {
 public:
  CheckedEntry check(archive_entry* e) {
    const char* name = archive_entry_pathname(e);
    if (!name || !*name) throw std::runtime_error("an archive entry has no name");
    const std::string path(name);
    auto refuse = [&](const std::string& why) {
      throw std::runtime_error("refused archive entry \"" + path + "\": " + why);
    };
    if (path[0] == '/') refuse("absolute path");
    const auto parts = components(path);
    for (const auto& c : parts)
      if (c == "..") refuse("contains \"..\"");
    if (parts.empty()) refuse("empty path");
    if (top_.empty())
      top_ = parts[0];
    else if (parts[0] != top_)
      refuse("outside the single top-level folder \"" + top_ + "\"");

    CheckedEntry out;
    out.relative = join(parts, 1);
    const mode_t type = archive_entry_filetype(e);
    const char* hardlink = archive_entry_hardlink(e);
    if (out.relative.empty() && (type != AE_IFDIR || hardlink))
      refuse("the top level must be one folder");
    if (hardlink) {
      const std::string target(hardlink);
      if (target.empty() || target[0] == '/') refuse("hard link to an absolute path");
      const auto t = components(target);
      for (const auto& c : t)
        if (c == "..") refuse("hard link target contains \"..\"");
      if (t.size() < 2 || t[0] != top_) refuse("hard link pointing out of the bundle");
      out.hardlink = join(t, 1);
      return out;
    }
    switch (type) {
      case AE_IFREG:
        out.isMarker = out.relative == kBundleMarker;
        break;
      case AE_IFDIR:
        break;
      case AE_IFLNK:
        checkSymlink(parts, refuse, e);
        break;
      default:
        refuse("not a regular file, folder or link (device, FIFO or socket)");
    }
    return out;
  }

  const std::string& top() const { return top_; }

 private:
  // A link target may climb with leading ".." only, and no higher than the bundle folder.
  // Parents are real folders (nothing is written through links), so counting is exact, and
  // every link it may reach obeys the same rule.
  template <typename Refuse>
  void checkSymlink(const std::vector<std::string>& parts, Refuse& refuse, archive_entry* e) {
    const char* t = archive_entry_symlink(e);
    if (!t || !*t) refuse("link without a target");
    const std::string target(t);
    if (target[0] == '/') refuse("link to an absolute path");
    const auto tc = components(target);
    std::size_t ups = 0;
    while (ups < tc.size() && tc[ups] == "..") ++ups;
    for (std::size_t i = ups; i < tc.size(); ++i)
      if (tc[i] == "..") refuse("link target climbs after descending");
    const std::size_t depth = parts.size() - 2;  // folders between the bundle and the link
    if (ups > depth) refuse("link pointing out of the bundle");
  }

  std::string top_;
};

std::string readMarker(archive* a) {
  std::string text;
  char buf[4096];
  la_ssize_t n;
  while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 4096) throw std::runtime_error("the bundle marker is too large");
  }
  if (n < 0)
    throw std::runtime_error(std::string("reading the archive: ") + archive_error_string(a));
  return text;
}

}  // namespace

bool isBundleFolder(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(dir / kBundleMarker, ec));
}

std::optional<std::string> markerVersion(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("version=", 0) == 0) return line.substr(8);
  }
  return std::nullopt;
}

UpdateArchiveInfo inspectUpdateArchive(std::string_view bytes) {
  ReadHandle a = openArchive(bytes);
  EntryChecker checker;
  UpdateArchiveInfo info;
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    const CheckedEntry c = checker.check(e);
    if (c.isMarker)
      info.version = markerVersion(readMarker(a.get()));
    else if (archive_read_data_skip(a.get()) != ARCHIVE_OK)
      throw std::runtime_error(std::string("reading the archive: ") +
                               archive_error_string(a.get()));
  }
  if (r != ARCHIVE_EOF)
    throw std::runtime_error(std::string("reading the archive: ") + archive_error_string(a.get()));
  if (checker.top().empty()) throw std::runtime_error("the archive is empty");
  info.topFolder = checker.top();
  return info;
}

void extractUpdateArchive(std::string_view bytes, const fs::path& dest, const InstallProbe& probe) {
  ReadHandle in = openArchive(bytes);
  WriteHandle out(archive_write_disk_new(), &archive_write_free);
  if (!out) throw std::runtime_error("out of memory");
  // Permission bits come from the archive, less the umask and any set-id or sticky bit;
  // nothing is written through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  EntryChecker checker;
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
    const CheckedEntry c = checker.check(e);
    if (c.relative.empty()) continue;  // the top-level folder: `dest` stands in for it
    const std::string name = archive_entry_pathname(e);
    archive_entry_set_pathname(e, (dest / c.relative).c_str());
    if (!c.hardlink.empty()) archive_entry_set_hardlink(e, (dest / c.hardlink).c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    auto fail = [&](archive* which) {
      throw std::runtime_error(
          "extracting \"" + name +
          "\": " + (archive_error_string(which) ? archive_error_string(which) : "failed"));
    };
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) fail(out.get());
    if (archive_entry_size(e) > 0 && !c.hardlink.size()) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      int dr;
      while ((dr = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) fail(out.get());
        if (probe) probe("extracting");
      }
      if (dr != ARCHIVE_EOF) fail(in.get());
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) fail(out.get());
  }
  if (r != ARCHIVE_EOF)
    throw std::runtime_error(std::string("reading the archive: ") + archive_error_string(in.get()));
  if (checker.top().empty()) throw std::runtime_error("the archive is empty");
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("finishing the extraction: ") +
                             archive_error_string(out.get()));
}

namespace {

std::string sysError(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

// An open descriptor, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void fsyncPath(const fs::path& p, bool directory) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  if (fd.get() < 0) throw std::runtime_error(sysError("cannot open", p));
  if (::fsync(fd.get()) != 0) throw std::runtime_error(sysError("cannot flush", p));
}

// Everything extracted reaches the disk before the swap makes it the bundle, so a power
// loss right after the swap finds whole files, not empty ones.
void flushTree(const fs::path& root) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto st = it->symlink_status();
    if (fs::is_regular_file(st))
      fsyncPath(it->path(), false);
    else if (fs::is_directory(st))
      fsyncPath(it->path(), true);
  }
  fsyncPath(root, true);
}

// Installs and start-up recoveries beside one bundle exclude each other through a lock on
// the folder that holds it (the one folder no install replaces). The lock goes with the
// process, so a killed install leaves none behind.
class ParentLock {
 public:
  explicit ParentLock(const fs::path& parent)
      : fd_(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) throw std::runtime_error(sysError("cannot open", parent));
    held_ = ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
  }
  bool held() const { return held_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  bool held_ = false;
};

void removeTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) throw std::runtime_error("cannot remove " + p.string() + ": " + ec.message());
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The recovery itself; the caller holds the lock.
std::string recoverLocked(const fs::path& bundle) {
  const fs::path staging = updateStagingFolder(bundle);
  const fs::path backup = updateBackupFolder(bundle);
  std::string done;
  // The old bundle had been moved aside, the new one not yet moved in: put the old back.
  if (!present(bundle) && fs::is_directory(fs::symlink_status(backup))) {
    if (::rename(backup.c_str(), bundle.c_str()) != 0)
      throw std::runtime_error(sysError("cannot move back", backup));
    done = "an interrupted update was rolled back; ";
  }
  // A staging folder is never the bundle: half extracted, or (after an exchange) the old
  // tree that was about to be deleted.
  if (present(staging)) {
    removeTree(staging);
    done += "removed the leftover " + staging.string() + "; ";
  }
  if (present(backup) && present(bundle)) {
    removeTree(backup);
    done += "removed the previous version's leftover " + backup.string() + "; ";
  }
  if (!done.empty()) done.resize(done.size() - 2);
  return done;
}

// Resolves `target`, a link's text, from the folder `from` (components below `root`),
// following links met on the way. False when it leaves `root` or loops.
bool resolvesInside(const fs::path& root, std::vector<std::string> stack,
                    const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  std::deque<std::string> rest;
  for (auto& c : components(target)) rest.push_back(std::move(c));
  int hops = 0;
  while (!rest.empty()) {
    std::string c = std::move(rest.front());
    rest.pop_front();
    if (c == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(std::move(c));
    fs::path here = root;
    for (const auto& s : stack) here /= s;
    struct stat st;
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > 40) return false;  // a loop, as the kernel would see it
    std::error_code ec;
    const std::string next = fs::read_symlink(here, ec).string();
    if (ec || next.empty() || next[0] == '/') return false;
    stack.pop_back();
    auto parts = components(next);
    rest.insert(rest.begin(), parts.begin(), parts.end());
  }
  return true;
}

}  // namespace

void checkLinksInside(const fs::path& root) {
  // (device, inode) → names found here and the count the file system reports.
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> linked;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0)
      throw std::runtime_error(sysError("cannot read", it->path()));
    if (S_ISLNK(st.st_mode)) {
      std::vector<std::string> from;
      for (const auto& c : rel.parent_path()) from.push_back(c.string());
      std::error_code ec;
      const std::string target = fs::read_symlink(it->path(), ec).string();
      if (ec || !resolvesInside(root, from, target))
        throw std::runtime_error("the link \"" + rel.string() + "\" -> \"" + target +
                                 "\" leads out of the bundle");
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      throw std::runtime_error("\"" + rel.string() + "\" is not a file, folder or link");
    }
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      auto& entry = linked[{st.st_dev, st.st_ino}];
      entry.first += 1;
      entry.second = st.st_nlink;
    }
  }
  for (const auto& [id, counts] : linked)
    if (counts.first != counts.second)
      throw std::runtime_error("a file of the new bundle has a hard link outside it");
}

namespace {

fs::path besideBundle(const fs::path& bundle, std::string_view suffix) {
  std::string name(1, '.');
  name += bundle.filename().string();
  name += suffix;
  return bundle.parent_path() / name;
}

}  // namespace

fs::path updateStagingFolder(const fs::path& bundle) {
  return besideBundle(bundle, ".update-new");
}

fs::path updateBackupFolder(const fs::path& bundle) {
  return besideBundle(bundle, ".update-old");
}

std::string recoverInterruptedUpdate(const fs::path& bundle) {
  const fs::path staging = updateStagingFolder(bundle);
  const fs::path backup = updateBackupFolder(bundle);
  if (!present(staging) && !present(backup)) return "";
  ParentLock lock(bundle.parent_path());
  if (!lock.held()) return "";  // an install is under way in another process
  return recoverLocked(bundle);
}

void replaceBundle(const fs::path& bundle, std::string_view archive, const InstallOptions& opt) {
  const auto probe = [&](std::string_view point) {
    if (opt.probe) opt.probe(point);
  };
  const fs::path parent = bundle.parent_path();
  const fs::path staging = updateStagingFolder(bundle);
  const fs::path backup = updateBackupFolder(bundle);
  ParentLock lock(parent);
  if (!lock.held())
    throw std::runtime_error("another update of " + bundle.string() + " is under way");
  recoverLocked(bundle);

  // 1. Extract and check beside the bundle (same file system, so the swap is a rename).
  std::error_code ec;
  if (!fs::create_directory(staging, bundle, ec) || ec)
    throw std::runtime_error("cannot create " + staging.string() + ": " +
                             (ec ? ec.message() : "it exists"));
  try {
    extractUpdateArchive(archive, staging, opt.probe);
    // What replaces a bundle must be one, or the next update could not find it.
    if (!isBundleFolder(staging)) throw std::runtime_error("the archive holds no bundle marker");
    std::ifstream in(staging / kBundleMarker, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto version = markerVersion(text.str());
    if (!version) throw std::runtime_error("the bundle marker names no version");
    if (!opt.expectedVersion.empty() && *version != opt.expectedVersion)
      throw std::runtime_error("the bundle marker names version \"" + *version + "\", not " +
                               opt.expectedVersion);
    checkLinksInside(staging);
    flushTree(staging);
  } catch (...) {
    std::error_code rm;
    fs::remove_all(staging, rm);
    throw;
  }
  probe("checked");

  // 2. Swap. With an exchange the bundle's name always holds a whole bundle; with two
  // renames there is a moment without one, which the next install's recovery rolls back.
  bool exchanged = false;
  if (opt.exchange) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
      exchanged = true;
    } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      const std::string why = sysError("cannot exchange", staging);
      fs::remove_all(staging, ec);
      throw std::runtime_error(why);
    }
  }
  if (!exchanged) {
    if (::rename(bundle.c_str(), backup.c_str()) != 0) {
      const std::string why = sysError("cannot move aside", bundle);
      fs::remove_all(staging, ec);
      throw std::runtime_error(why);
    }
    probe("moved-aside");
    if (::rename(staging.c_str(), bundle.c_str()) != 0) {
      const std::string why = sysError("cannot move in", staging);
      if (::rename(backup.c_str(), bundle.c_str()) != 0)
        throw std::runtime_error(why +
                                 "; and the previous bundle could not be put back (it is in " +
                                 backup.string() + ")");
      fs::remove_all(staging, ec);
      throw std::runtime_error(why);
    }
  }
  ::fsync(lock.fd());  // the renames themselves reach the disk
  probe("swapped");

  // 3. The old tree goes; what a kill leaves of it, the next start removes.
  fs::last_write_time(bundle, fs::file_time_type::clock::now(), ec);  // outcome ignored
  fs::remove_all(exchanged ? staging : backup, ec);
}

}  // namespace marlune
