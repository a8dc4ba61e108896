#include "update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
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

void extractUpdateArchive(std::string_view bytes, const fs::path& dest) {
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

void replaceBundle(const fs::path& bundle, std::string_view archive) {
  // The backup goes beside the bundle: same file system, so both moves are renames.
  std::string tmpl = (bundle.parent_path() / ".marlune-update-XXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("cannot create a backup folder beside " + bundle.string() + ": " +
                             std::strerror(errno));
  const fs::path temp = tmpl;
  const fs::path backup = temp / bundle.filename();
  std::error_code ec;
  fs::rename(bundle, backup, ec);
  if (ec) {
    fs::remove_all(temp, ec);
    throw std::runtime_error("cannot move " + bundle.string() + " aside: " + ec.message());
  }
  try {
    fs::create_directory(bundle, backup);  // same permission bits as before
    extractUpdateArchive(archive, bundle);
    // What replaces a bundle must be one, or the next update could not find it.
    if (!isBundleFolder(bundle)) throw std::runtime_error("the archive holds no bundle marker");
  } catch (const std::exception& e) {
    std::error_code rmEc, mvEc;
    fs::remove_all(bundle, rmEc);
    fs::rename(backup, bundle, mvEc);
    if (mvEc)
      throw std::runtime_error(std::string(e.what()) + "; and the previous bundle could not be " +
                               "put back (it is in " + backup.string() + "): " + mvEc.message());
    fs::remove_all(temp, rmEc);
    throw;
  }
  fs::last_write_time(bundle, fs::file_time_type::clock::now(), ec);  // outcome ignored
  fs::remove_all(temp, ec);
}

}  // namespace marlune
