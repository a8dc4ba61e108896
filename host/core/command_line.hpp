#pragma once
// The program's command line. A start while Marlune already runs hands its command line to
// the running program, which carries out the request; the new process then ends.
#include <string>
#include <string_view>
#include <vector>

namespace marlune {

enum class Request {
  start,   // no option: start, or show the running program
  show,    // show and focus, on the chat with the message box focused
  toggle,  // hide when shown and focused, else as show
  ask,     // as show, with the selected text quoted in the message box
  hide,
  quit,
  version,  // answered by the process itself
  help,     // answered by the process itself
};

struct CommandLine {
  Request request = Request::start;
  bool atLogin = false;  // the autostart entry's own flag
};

// `args` without the program name. Throws HostError with a readable message on an unknown
// option, a stray argument, or two requests at once.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The --help text; `program` is the name the user typed.
std::string usageText(std::string_view program);

}  // namespace marlune
