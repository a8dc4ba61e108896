#pragma once
// What the core needs from the desktop. platform/gtk implements these; tests use fakes.
// Every method may be called from a worker thread; implementations marshal to the main
// loop themselves. Failures are reported by throwing HostError.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "accelerator.hpp"
#include "error.hpp"
#include "json.hpp"

namespace marlune {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Make visible, raise and give key status; the application is not activated.
  virtual void show(const std::string& label) = 0;
  // Unless minimized: raise, make key (shows a hidden window) and activate.
  virtual void focus(const std::string& label) = 0;
  // Hide; the page keeps running.
  virtual void hide(const std::string& label) = 0;
};

// A picture as the clipboard's owner offers it: the target it was read as and its bytes,
// unchecked.
struct ClipboardImage {
  std::string type;
  std::string bytes;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Returns only once the text is on the system clipboard.
  virtual void writeText(const std::string& text) = 0;
  // The picture on the system clipboard, read as the first of PNG, JPEG, WebP and GIF that
  // its owner offers; nullopt when it offers none of them.
  virtual std::optional<ClipboardImage> readImage() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored API key, or "" when there is none.
  virtual std::string loadApiKey() = 0;
  // Stores the key; "" deletes the entry (also when there is none).
  virtual void storeApiKey(const std::string& key) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the address to the desktop's default handler for its scheme.
  virtual void openUri(const std::string& uri) = 0;
};

// Asks the user where exported files go. The page never names a path: the host asks,
// and only the user's choice is written to. Both wait for the answer; nullopt when the
// user cancels.
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  virtual std::optional<std::filesystem::path> chooseSaveFile(const std::string& suggestedName) = 0;
  virtual std::optional<std::filesystem::path> chooseFolder() = 0;
};

// Calls a page function that the page registered under `callbackId` (for example the
// global shortcut's handler). Safe to call from any thread.
class PageCallbacks {
 public:
  virtual ~PageCallbacks() = default;
  virtual void call(std::uint32_t callbackId, const Json& payload) = 0;
};

// What a hot-key backend throws when the system refuses a combination because another
// program holds it; nothing of that combination stays grabbed.
class HotKeyTaken : public HostError {
 public:
  HotKeyTaken() : HostError("the combination is already taken by another program") {}
};

// What a grabbed combination does: a desktop that binds shortcuts itself (the portal) names
// and describes each to the user.
enum class HotKeyUse { summon, ask };

// Grabs key combinations system-wide. The platform answers presses through its own
// channel (see ShortcutService::pressed). A refused combination throws HotKeyTaken.
// May be called from any thread.
class HotKeyBackend {
 public:
  virtual ~HotKeyBackend() = default;
  virtual void grab(const Accelerator& accelerator, HotKeyUse use) = 0;
  virtual void ungrab(const Accelerator& accelerator, HotKeyUse use) = 0;
};

}  // namespace marlune
