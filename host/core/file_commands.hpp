#pragma once
// The pages' file operations, each confined to the file scope: createDirectory,
// pathExists, readFileText, writeFileContents.
#include <filesystem>

#include "dispatcher.hpp"
#include "file_scope.hpp"

namespace marlune {

// `scope` and `appDataDir` must outlive the dispatcher.
void registerFileCommands(Dispatcher& dispatcher, const FileScope& scope,
                          const std::filesystem::path& appDataDir);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace marlune
