#pragma once
// Reading a whole stream without blocking the main loop and without trusting its length.
#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <string>

namespace marlune::gtk {

struct CappedRead {
  GBytes* bytes = nullptr;  // the whole content (owned by the callee's caller: unref it)
  bool tooLarge = false;    // more than the cap: reading stopped there
  std::string error;        // a read failed (bytes is null)
};

// Reads `in` to its end asynchronously, at most `cap` bytes, then calls `done` once on the
// main loop. Keeps its own reference on `in` (and on `cancel`, which may be null).
void readCapped(GInputStream* in, std::size_t cap, GCancellable* cancel,
                std::function<void(CappedRead)> done);

}  // namespace marlune::gtk
