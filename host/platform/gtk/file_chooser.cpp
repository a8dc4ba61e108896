/*
 * Asks the user for an export path with a native dialog on the main loop while the calling worker
 * blocks on a future. The request posts the dialog's creation, and the response handler later
 * fulfils the promise and frees both the shared record and the dialog. It must not be called on
 * the main loop's own thread, which would then wait for a response it can no longer deliver.
 */
#include "file_chooser.hpp"

#include <future>
#include <memory>

#include "error.hpp"
#include "glib_owner.hpp"
#include "main_loop.hpp"

namespace marlune::gtk {

namespace {

struct Pending {
  std::promise<std::optional<std::filesystem::path>> answer;
  GtkFileChooserNative* dialog = nullptr;
};

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes over the record allocated in ask, so it is freed when this handler returns.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::filesystem::path> chosen;
  // Cancelling or closing the dialog leaves the answer empty, as does accepting without a local
  // file name.
  if (response == GTK_RESPONSE_ACCEPT) {
    const Owned<char> file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (file) chosen = std::filesystem::path(file.get());
  }
  pending->answer.set_value(std::move(chosen));
  g_object_unref(dialog);
}

}  // namespace

std::optional<std::filesystem::path> NativeFileChooser::ask(GtkFileChooserAction action,
                                                            const char* title, const char* accept,
                                                            const std::string& name) {
  // Test and set are one atomic step. A refused request throws before `done` exists, so it cannot
  // clear the flag of the request that is still waiting.
  if (asking_.exchange(true)) throw HostError("another export is still waiting for its place");
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{asking_};
  auto* pending = new Pending;
  // Taken before posting, because the response handler may delete the record before this thread
  // goes on.
  auto answer = pending->answer.get_future();
  // Shown from the main loop and answered by its response signal, so the main loop keeps
  // running while the user chooses; only this request's worker waits.
  postToMain([this, pending, action, title, accept, name] {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    pending->dialog = gtk_file_chooser_native_new(title, parent, action, accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), TRUE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, name.c_str());
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, "Markdown");
      gtk_file_filter_add_pattern(filter, "*.md");
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // The answer is a filesystem path, so places without one are not offered.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    g_signal_connect(pending->dialog, "response", G_CALLBACK(onResponse), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
  });
  return answer.get();
}

std::optional<std::filesystem::path> NativeFileChooser::chooseSaveFile(
    const std::string& suggestedName) {
  return ask(GTK_FILE_CHOOSER_ACTION_SAVE, "Export conversation", "_Save", suggestedName);
}

std::optional<std::filesystem::path> NativeFileChooser::chooseFolder() {
  return ask(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Export all conversations to a folder",
             "_Export", {});
}

}  // namespace marlune::gtk
