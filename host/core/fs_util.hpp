#pragma once
// File helpers shared by the host's writers (file commands, settings, autostart entry).
#include <filesystem>
#include <string>
#include <string_view>

namespace marlune {

// The system's words for an errno value ("No such file or directory").
std::string systemReason(int err);

// Replaces `target` with exactly `bytes`, or leaves it untouched: the bytes go to a new
// file in the same directory, which is flushed to disk and then renamed over the target
// (and the directory is synced so the rename survives a crash too). An existing target
// keeps its permission bits. A symbolic link at `target` is replaced, never followed, so
// a link planted in a checked folder cannot redirect the write. On any failure the temporary file
// is removed and HostError is thrown, naming the path and the system's reason.
void writeFileAtomic(const std::filesystem::path& target, std::string_view bytes);

// The same inside the folder open as `dirFd`: `name` is one file name in it, and the
// temporary file lives beside it in that folder. `shownAs` names the target in errors.
void writeFileAtomicAt(int dirFd, const std::string& name, std::string_view bytes,
                       const std::filesystem::path& shownAs);

// Opens `name`, one file name inside the folder open as `dirFd`, without following a link
// out of the folder (openat2 with RESOLVE_BENEATH; on kernels without it, no link at all).
// Returns the descriptor or -1 with errno set.
int openBeneath(int dirFd, const std::string& name, int flags, unsigned mode = 0);

// Removes the temporary files that writes interrupted by a crash or a kill left in `dir`:
// only names of the form our writes give them, from processes that are no longer running.
// Answers how many were removed.
int removeStaleTemporaries(const std::filesystem::path& dir);

// Creates `dir` and every missing folder above it with mode 0700 (the XDG base-directory
// rule for folders a program creates); existing ones are left as they are. Throws
// HostError naming the folder that could not be created.
void createPrivateDirectories(const std::filesystem::path& dir);

}  // namespace marlune
