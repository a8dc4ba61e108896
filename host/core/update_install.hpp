#pragma once
// Replacing the running bundle with a downloaded release archive (a gzip-compressed tar
// whose single top-level folder is the bundle).
#include <filesystem>
#include <functional>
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

// Called at named points of an install ("extracting" after each block written, "checked",
// "moved-aside", "swapped"), so a test can stop the process there. Empty: nothing is called.
using InstallProbe = std::function<void(std::string_view point)>;

// Extracts entry by entry into `dest` (an existing, empty folder), dropping each entry's
// first path component. Refused: absolute paths, ".." components, entries outside the one
// top-level folder, anything but files, folders and links, and links that would point out
// of `dest`. Throws std::runtime_error on the first failure; what was extracted so far
// stays for the caller to remove.
void extractUpdateArchive(std::string_view archive, const std::filesystem::path& dest,
                          const InstallProbe& probe = {});

// Checks, after extraction, that every link in the tree under `root` stays inside it: each
// symbolic link, followed from where it lies (through further links), resolves below
// `root`, and every hard-linked file has all its names inside. Throws std::runtime_error
// naming the first one that does not.
void checkLinksInside(const std::filesystem::path& root);

// The folders an install keeps beside the bundle while it runs: the new tree being
// extracted and checked, and (where the file system cannot exchange two folders at once)
// the old bundle between the two renames.
std::filesystem::path updateStagingFolder(const std::filesystem::path& bundle);
std::filesystem::path updateBackupFolder(const std::filesystem::path& bundle);

struct InstallOptions {
  // The version the new bundle's marker must name; "" accepts any marker with a version.
  std::string expectedVersion;
  // Swap with one atomic exchange where the file system offers it; false always uses the
  // two renames (what other file systems get), for tests.
  bool exchange = true;
  InstallProbe probe;
};

// The whole install, safe against a kill at any point: extracts into the staging folder,
// checks it (marker and version, links), flushes it to disk, then swaps it with the bundle
// by rename. Afterwards the old tree is deleted. On a failure before the swap, the staging
// folder is removed and the bundle is untouched. Throws std::runtime_error.
void replaceBundle(const std::filesystem::path& bundle, std::string_view archive,
                   const InstallOptions& options = {});

// Run at every start, and before an install: resolves what an interrupted install left.
// A swap that had not finished rolls back (the old bundle returns to its place); a
// finished one is cleaned up; a staging folder is always removed. Returns what it did, for
// the log ("" when nothing was left over). Does nothing while another process installs.
std::string recoverInterruptedUpdate(const std::filesystem::path& bundle);

}  // namespace marlune
