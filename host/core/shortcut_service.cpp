/*
 * Keeps two kinds of grabbed combinations, the page's summon shortcuts and the host's single ask
 * shortcut, and routes presses to them. Changes run one at a time under changeMutex_ and touch the
 * table in short stretches under tableMutex_, with the backend called in between. Presses and
 * summon() copy what they need under tableMutex_ and act after releasing it, so a handler may call
 * back into the service. When a page goes, detachPage() strips the handlers but leaves the grabs
 * for the next page to adopt or replace.
 */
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

// Compares what is grabbed, not how it is written, so two spellings of one combination are equal
// here although their texts differ.
bool sameCombination(const Accelerator& a, const Accelerator& b) {
  return a.modifiers == b.modifiers && a.key == b.key;
}

}  // namespace

ShortcutService::ShortcutService(HotKeyBackend& backend, PageCallbacks& callbacks, ShortcutWay way)
    : backend_(backend), way_(std::move(way)), callbacks_(callbacks) {}

void ShortcutService::registerShortcut(const std::string& text, std::uint32_t handlerId) {
  // Parsed before any lock or change, so text that does not parse throws with nothing to undo.
  const Accelerator accelerator = parseAccelerator(text);

  std::lock_guard change(changeMutex_);
  bool adopted = false;
  {
    std::lock_guard table(tableMutex_);
    auto it =
        std::find_if(table_.begin(), table_.end(), [&](const Entry& e) { return e.text == text; });
    // Entries are matched by their exact text. One that still has a handler is a duplicate; one
    // without is an orphan of detachPage(), adopted by filling in the new handler.
    if (it != table_.end()) {
      if (it->handlerId) throw HostError("shortcut \"" + text + "\" is already registered");
      it->handlerId = handlerId;  // still grabbed since its page went
      adopted = true;
    }
  }
  if (!adopted) {
    if (!accelerator.key || !accelerator.macKeyCode) throw HostError("Invalid accelerator");
    {
      // The table lock ends with this block, before the grab. The answer still holds afterwards,
      // because setAskShortcut() needs changeMutex_ to change ask_.
      std::lock_guard table(tableMutex_);
      if (ask_ && sameCombination(ask_->accelerator, accelerator))
        throw HostError("Shortcut " + trimmed(text) +
                        " is already the shortcut of \"Ask about selection\"");
    }
    try {
      backend_.grab(accelerator, HotKeyUse::summon);
    } catch (const HotKeyTaken&) {
      throw HostError("Shortcut " + trimmed(text) + " is already taken by another program");
    }
    // Added only after the grab has succeeded, so a refusal leaves the table as it was and keeps
    // the orphans too.
    std::lock_guard table(tableMutex_);
    table_.push_back({text, accelerator, handlerId});
  }
  // The page has said which shortcut it wants: what its predecessor left is given up.
  std::vector<Entry> orphans;
  {
    std::lock_guard table(tableMutex_);
    // Moves entries with a handler to the front in their old order, which matters because summon()
    // runs the first one. The rest are taken out of the table before they are ungrabbed, so a late
    // press finds no entry.
    auto keep = std::stable_partition(table_.begin(), table_.end(),
                                      [](const Entry& e) { return e.handlerId.has_value(); });
    orphans.assign(keep, table_.end());
    table_.erase(keep, table_.end());
  }
  for (const Entry& e : orphans) backend_.ungrab(e.accelerator, HotKeyUse::summon);
}

bool ShortcutService::isRegistered(const std::string& text) {
  const Accelerator accelerator = parseAccelerator(text);
  std::lock_guard table(tableMutex_);
  return std::any_of(table_.begin(), table_.end(), [&](const Entry& e) {
    return e.handlerId && e.text == text && e.accelerator.modifiers == accelerator.modifiers &&
           e.accelerator.key == accelerator.key;
  });
}

void ShortcutService::unregisterAll() {
  std::lock_guard change(changeMutex_);
  std::vector<Entry> removed;
  {
    std::lock_guard table(tableMutex_);
    // The test is the reverse of the one in registerShortcut(): here the orphans stay and the
    // entries with a handler go.
    auto keep = std::stable_partition(table_.begin(), table_.end(),
                                      [](const Entry& e) { return !e.handlerId.has_value(); });
    removed.assign(keep, table_.end());
    table_.erase(keep, table_.end());
  }
  for (const Entry& e : removed) backend_.ungrab(e.accelerator, HotKeyUse::summon);
}

void ShortcutService::detachPage(std::function<void()> unattended) {
  // Not changeMutex_: this runs on the main loop, which a registration may be waiting for.
  std::lock_guard table(tableMutex_);
  for (Entry& e : table_) e.handlerId.reset();
  unattended_ = std::move(unattended);
}

void ShortcutService::run(const Entry& entry, const std::function<void()>& unattended) {
  // The window comes up first in either case; then exactly one of the two answers runs, or neither
  // when the page has gone and no action was given.
  if (bringUp_) bringUp_();
  if (entry.handlerId) {
    callbacks_.call(*entry.handlerId, Json(entry.text));
  } else if (unattended) {
    unattended();
  }
}

bool ShortcutService::summon() {
  std::optional<Entry> target;
  std::function<void()> unattended;
  {
    std::lock_guard table(tableMutex_);
    if (table_.empty()) return false;
    // A copy, since the entry may be changed or erased by another thread once the lock is
    // released.
    target = table_.front();
    unattended = unattended_;
  }
  run(*target, unattended);
  return true;
}

void ShortcutService::setAskShortcut(const std::string& text) {
  const std::string wanted = trimmed(text);
  std::optional<Accelerator> accelerator;
  if (!wanted.empty()) accelerator = parseAccelerator(wanted);

  std::lock_guard change(changeMutex_);
  std::optional<AskEntry> old;
  {
    std::lock_guard table(tableMutex_);
    // Compares trimmed text, so "" with no ask shortcut set, or the present text again, returns
    // before the backend is touched.
    if (ask_ ? ask_->text == wanted : wanted.empty()) return;
    if (accelerator) {
      for (const Entry& e : table_) {
        if (sameCombination(e.accelerator, *accelerator))
          throw HostError("Shortcut " + wanted + " is already the shortcut that shows Marlune");
      }
    }
    old = ask_;
  }
  if (accelerator) {
    if (!accelerator->key || !accelerator->macKeyCode) throw HostError("Invalid accelerator");
    // The same combination under another spelling is grabbed already.
    if (!old || !sameCombination(old->accelerator, *accelerator)) {
      try {
        backend_.grab(*accelerator, HotKeyUse::ask);
      } catch (const HotKeyTaken&) {
        throw HostError("Shortcut " + wanted + " is already taken by another program");
      }
    }
  }
  {
    // Reached only once nothing can be refused any more, so each earlier throw leaves the old ask
    // shortcut in place, still grabbed.
    std::lock_guard table(tableMutex_);
    if (accelerator) {
      ask_ = AskEntry{wanted, *accelerator};
    } else {
      ask_.reset();
    }
  }
  // The old combination is released last, after its replacement is held. A mere respelling skips
  // both the grab and this ungrab, and only the stored text changes.
  if (old && (!accelerator || !sameCombination(old->accelerator, *accelerator)))
    backend_.ungrab(old->accelerator, HotKeyUse::ask);
}

std::string ShortcutService::askShortcut() {
  std::lock_guard table(tableMutex_);
  return ask_ ? ask_->text : "";
}

void ShortcutService::pressed(std::uint8_t modifiers, const std::string& key) {
  std::optional<Entry> target;
  std::function<void()> unattended;
  bool ask = false;
  {
    std::lock_guard table(tableMutex_);
    // Both lookups happen under one lock, so they see the same state of the table. If both match,
    // the ask shortcut wins below, and it runs without bringUp_.
    ask = ask_ && ask_->accelerator.modifiers == modifiers && ask_->accelerator.key == key;
    unattended = unattended_;
    auto it = std::find_if(table_.begin(), table_.end(), [&](const Entry& e) {
      return e.accelerator.modifiers == modifiers && e.accelerator.key == key;
    });
    if (it != table_.end()) target = *it;
  }
  if (ask) {
    if (onAsk_) onAsk_();
  } else if (target) {
    run(*target, unattended);
  }
}

}  // namespace marlune
