#pragma once
// Where exports go: the desktop's own file dialogs (GtkFileChooserNative, which is the
// portal's dialog where a portal serves it), asked by the host so the page never names a
// path.
#include <gtk/gtk.h>

#include <atomic>
#include <functional>

#include "platform.hpp"

namespace marlune::gtk {

class NativeFileChooser : public FileChooser {
 public:
  // `parent` gives the window the dialog belongs to (may answer null).
  explicit NativeFileChooser(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  std::optional<std::filesystem::path> chooseSaveFile(const std::string& suggestedName) override;
  std::optional<std::filesystem::path> chooseFolder() override;

 private:
  std::optional<std::filesystem::path> ask(GtkFileChooserAction action, const char* title,
                                           const char* accept, const std::string& name);
  std::function<GtkWindow*()> parent_;
  // One dialog at a time: each waiting request holds a bridge worker.
  std::atomic<bool> asking_{false};
};

}  // namespace marlune::gtk
