#pragma once
// One Marlune per session: the first start owns the session bus name com.marlune.app
// (through GtkApplication); a later start hands its command line and environment to it and
// ends with the status the first one answers.
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "command_line.hpp"
#include "glib_owner.hpp"

namespace marlune::gtk {

class Instance {
 public:
  // What a command line asks of the running program: `remote` is false for the program's
  // own, `activationToken` the starter's XDG_ACTIVATION_TOKEN ("" when none). Returns the
  // exit status of the process that sent it.
  using Handler =
      std::function<int(const CommandLine& line, bool remote, const std::string& activationToken)>;

  // Call after GTK is initialised.
  Instance();
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Takes the bus name, or finds its owner. True when another process owns it: then
  // forward() is all that is left to do.
  bool anotherIsRunning();
  // Sends this command line to the running program; returns its answer.
  int forward(int argc, char** argv);
  // Runs the main loop; the program's own command line reaches the handler first.
  int run(int argc, char** argv, Handler handler);

  // The program's named actions live on the application this instance owns; everything
  // that shows, hides or ends the program activates one (application.cpp has the table).
  void addActions(const GActionEntry* entries, int count, gpointer data);
  // Runs the action here, also when the session bus could not be had.
  void activate(const char* action);

  // Gives the bus name up now, so that a new process (a restart) can take it; the main
  // loop keeps running. Safe to call more than once.
  void releaseName();
  // Ends the process with status 0 once pending replies (a --quit's answer) are sent.
  void quitSoon();

 private:
  static int onCommandLine(GApplication*, GApplicationCommandLine* line, gpointer self);

  Owned<GtkApplication> app_;
  Handler handler_;
  bool released_ = false;
};

}  // namespace marlune::gtk
