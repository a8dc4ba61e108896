#include "shortcut_service.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "error.hpp"

namespace marlune {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

ShortcutService::ShortcutService(HotKeyBackend& backend, PageCallbacks& callbacks, ShortcutWay way)
    : backend_(backend), way_(std::move(way)), callbacks_(callbacks) {}

void ShortcutService::registerShortcut(const std::string& text, std::uint32_t handlerId) {
  const Accelerator accelerator = parseAccelerator(text);

  std::lock_guard change(changeMutex_);
  {
    std::lock_guard table(tableMutex_);
    const bool known =
        std::any_of(table_.begin(), table_.end(), [&](const Entry& e) { return e.text == text; });
    if (known) throw HostError("shortcut \"" + text + "\" is already registered");
  }
  if (!accelerator.key || !accelerator.macKeyCode) throw HostError("Invalid accelerator");

  try {
    backend_.grab(accelerator);
  } catch (const HotKeyTaken&) {
    throw HostError("Shortcut " + trimmed(text) + " is already taken by another program");
  }
  std::lock_guard table(tableMutex_);
  table_.push_back({text, accelerator, handlerId});
}

bool ShortcutService::isRegistered(const std::string& text) {
  const Accelerator accelerator = parseAccelerator(text);
  std::lock_guard table(tableMutex_);
  return std::any_of(table_.begin(), table_.end(), [&](const Entry& e) {
    return e.text == text && e.accelerator.modifiers == accelerator.modifiers &&
           e.accelerator.key == accelerator.key;
  });
}

void ShortcutService::unregisterAll() {
  std::lock_guard change(changeMutex_);
  std::vector<Entry> removed;
  {
    std::lock_guard table(tableMutex_);
    removed.swap(table_);
  }
  for (const Entry& e : removed) backend_.ungrab(e.accelerator);
}

bool ShortcutService::summon() {
  std::optional<std::pair<std::uint32_t, std::string>> target;
  {
    std::lock_guard table(tableMutex_);
    if (table_.empty()) return false;
    target.emplace(table_.front().handlerId, table_.front().text);
  }
  if (bringUp_) bringUp_();
  callbacks_.call(target->first, Json(target->second));
  return true;
}

void ShortcutService::pressed(std::uint8_t modifiers, const std::string& key) {
  std::optional<std::pair<std::uint32_t, std::string>> target;
  {
    std::lock_guard table(tableMutex_);
    auto it = std::find_if(table_.begin(), table_.end(), [&](const Entry& e) {
      return e.accelerator.modifiers == modifiers && e.accelerator.key == key;
    });
    if (it != table_.end()) target.emplace(it->handlerId, it->text);
  }
  if (!target) return;
  if (bringUp_) bringUp_();
  callbacks_.call(target->first, Json(target->second));
}

}  // namespace marlune
