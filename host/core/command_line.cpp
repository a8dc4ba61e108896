/*
 * Turns the argument list into one request plus a login flag, and holds the help text. Arguments
 * are matched whole against a fixed table, so combined or abbreviated forms are not understood,
 * and the first bad argument ends parsing with an exception.
 */
#include "command_line.hpp"

#include <optional>

#include "error.hpp"
#include "host_config.hpp"

namespace marlune {
namespace {

struct Option {
  std::string_view name;
  Request request;
};

constexpr Option kOptions[] = {
    {"--show", Request::show}, {"--toggle", Request::toggle}, {"--ask", Request::ask},
    {"--hide", Request::hide}, {"--quit", Request::quit},     {"--version", Request::version},
    {"--help", Request::help}, {"-h", Request::help},
};

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  std::optional<std::string> chosen;
  for (const std::string& arg : args) {
    // Tested before the table because it is a flag, not a request: it can stand beside any one
    // option without counting as a second.
    if (arg == config::kLaunchArgument) {
      line.atLogin = true;
      continue;
    }
    const Option* found = nullptr;
    for (const Option& o : kOptions)
      if (arg == o.name) found = &o;
    if (!found) {
      if (!arg.empty() && arg[0] == '-') throw HostError("unknown option '" + arg + "'");
      throw HostError("unexpected argument '" + arg + "'");
    }
    // The spelling is compared, so "--show --show" passes while "--show --hide" throws.
    if (chosen && *chosen != arg) {
      throw HostError("'" + *chosen + "' and '" + arg + "' cannot be used together");
    }
    chosen = arg;
    line.request = found->request;
  }
  // With no option given, request still has its default, Request::start.
  return line;
}

std::string usageText(std::string_view program) {
  std::string p(program);
  return "Usage: " + p +
         " [OPTION]\n"
         "Marlune, an AI chat assistant in the tray.\n"
         "Without an option: start Marlune, or show the window of the running one.\n"
         "\n"
         "  --show     show the window on the chat, ready for typing\n"
         "  --toggle   hide the window when it is shown and focused, else as --show\n"
         "             (bind this to a key in the desktop's keyboard settings)\n"
         "  --ask      as --show, with the selected text (else the clipboard's) quoted\n"
         "             in the message box, ready for a question about it\n"
         "  --hide     hide the window\n"
         "  --quit     end the running Marlune\n"
         "  --version  print the version\n"
         "  --help     print this help\n";
}

}  // namespace marlune
