#include "log_text.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "assets.hpp"

using namespace marlune;

TEST(EscapeForLog, ControlCharactersCannotForgeLinesOrDriveTheTerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/path-ü 🙂.webp", "plain/path-ü 🙂.webp"},
      {"a\nerror while running the application: forged",
       "a\\nerror while running the application: forged"},
      {"\r\t\x1b[2J\x1b]0;title\x07", "\\r\\t\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b"
       "31m",
       "c1\\u009b31m"},                  // CSI as a UTF-8 code point
      {"raw\x9b\xff", "raw\\x9b\\xff"},  // bytes that are not UTF-8
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeForLog(in), want) << want;
}

TEST(EscapeForLog, AssetServerLineStaysOneLine) {
  const std::string shell = "<html></html>";
  // The server only needs a shell to fall back to; compression is not under test here.
  std::ostringstream diag;
  AssetServer server({}, diag);
  server.serve("marlune://localhost/x%0AForged%20line%1B%5B31m");
  EXPECT_EQ(
      diag.str(),
      "Asset `x\\nForged line\\x1b[31m` not found; fallback to x\\nForged line\\x1b[31m.html\n");
}
