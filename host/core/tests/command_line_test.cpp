/*
 * Feeds argument lists to parseCommandLine and checks the resulting request and login flag, or the
 * exact text of the HostError for lists it refuses.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include "error.hpp"

using namespace marlune;

TEST(CommandLine, OptionsAndTheAutostartFlag) {
  struct Case {
    std::vector<std::string> args;
    Request request;
    bool atLogin;
  };
  // No arguments mean start. "--flag1" sets only atLogin and leaves the request alone, so it
  // combines with "--hide"; repeating the same request is accepted, while two different ones are
  // an error.
  const Case cases[] = {
      {{}, Request::start, false},
      {{"--flag1"}, Request::start, true},
      {{"--show"}, Request::show, false},
      {{"--toggle"}, Request::toggle, false},
      {{"--ask"}, Request::ask, false},
      {{"--hide", "--flag1"}, Request::hide, true},
      {{"--quit"}, Request::quit, false},
      {{"--version"}, Request::version, false},
      {{"--help"}, Request::help, false},
      {{"-h"}, Request::help, false},
      {{"--show", "--show"}, Request::show, false},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.request, c.request) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.atLogin, c.atLogin) << ::testing::PrintToString(c.args);
  }
}

// Options match as a whole and by case, so "--Show" and "--show=1" are unknown. A leading dash
// decides between the two wordings.
TEST(CommandLine, RefusesWhatItDoesNotKnowByName) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--Show"}, "unknown option '--Show'"},
      {{"--show=1"}, "unknown option '--show=1'"},
      {{"file.txt"}, "unexpected argument 'file.txt'"},
      {{"--show", "--quit"}, "'--show' and '--quit' cannot be used together"},
  };
  for (const auto& [args, message] : cases) {
    try {
      parseCommandLine(args);
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(args);
    } catch (const HostError& e) {
      // The message is compared in full because it must name the offending argument.
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}
