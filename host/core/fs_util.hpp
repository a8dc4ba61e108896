#pragma once
// File helpers shared by the host's writers (file commands, settings, autostart entry).
#include <filesystem>
#include <string_view>

namespace marlune {

// Replaces `target` with exactly `bytes`, or leaves it untouched: the bytes go to a new
// file in the same directory, which is flushed to disk and then renamed over the target
// (and the directory is synced so the rename survives a crash too). An existing target
// keeps its permission bits. A symbolic link at `target` is replaced, never followed, so
// a link planted in a checked folder cannot redirect the write. On any failure the temporary file
// is removed and HostError is thrown, naming the path and the system's reason.
void writeFileAtomic(const std::filesystem::path& target, std::string_view bytes);

// Creates `dir` and every missing folder above it with mode 0700 (the XDG base-directory
// rule for folders a program creates); existing ones are left as they are. Throws
// HostError naming the folder that could not be created.
void createPrivateDirectories(const std::filesystem::path& dir);

}  // namespace marlune
