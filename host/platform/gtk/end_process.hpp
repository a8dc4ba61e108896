#pragma once
// The one way this program ends: at once, without running destructors or exit handlers
// (quitting from the tray asks for no cleanup, and WebKit's objects must not be torn
// down from under a running main loop). Buffered output is flushed first.
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace marlune::gtk {

[[noreturn]] inline void endProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace marlune::gtk
