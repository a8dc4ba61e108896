#pragma once
// Replacing the running bundle with a downloaded release archive (a gzip-compressed tar
// whose single top-level folder is the bundle).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marlune {

// The file whose presence says "this folder is a self-updating Marlune bundle". It holds a
// "version=<semantic version>" line; `make bundle` writes it. Only such a folder is ever
// replaced: a copy installed by a package manager or `make install` is left alone.
inline constexpr std::string_view kBundleMarker = ".marlune-bundle";

// Refuse bodies larger than this before they fill memory.
inline constexpr std::size_t kMaxUpdateDownloadBytes = 512u * 1024u * 1024u;

bool isBundleFolder(const std::filesystem::path& dir);

// The "version=" value of a marker file's text, if any.
std::optional<std::string> markerVersion(std::string_view markerText);

struct UpdateArchiveInfo {
  std::string topFolder;               // the archive's single top-level folder
  std::optional<std::string> version;  // from its bundle marker, when it has one
};

// Reads the whole archive without writing anything and checks every entry (see
// extractUpdateArchive). Throws std::runtime_error naming the first refused entry.
UpdateArchiveInfo inspectUpdateArchive(std::string_view archive);

// Extracts entry by entry into `dest` (an existing, empty folder), dropping each entry's
// first path component. Refused: absolute paths, ".." components, entries outside the one
// top-level folder, anything but files, folders and links, and links that would point out
// of `dest`. Throws std::runtime_error on the first failure; what was extracted so far
// stays for the caller to remove.
void extractUpdateArchive(std::string_view archive, const std::filesystem::path& dest);

// The whole install: moves `bundle` into a new backup folder beside it, extracts the
// archive in its place, and on any failure deletes what was extracted and moves the backup
// back before rethrowing. On success the bundle's modification time is set to now and the
// backup is deleted.
void replaceBundle(const std::filesystem::path& bundle, std::string_view archive);

}  // namespace marlune
