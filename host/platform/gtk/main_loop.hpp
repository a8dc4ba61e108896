#pragma once
// Runs work on the GTK main loop from any thread and waits for its result, so that
// window, clipboard and menu code only ever touches GTK on the main thread.
#include <glib.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace marlune::gtk {

template <typename F>
auto runOnMain(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  struct Job {
    std::function<R()> fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::forward<F>(fn), {}};
  auto fut = job->done.get_future();
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        try {
          if constexpr (std::is_void_v<R>) {
            j->fn();
            j->done.set_value();
          } else {
            j->done.set_value(j->fn());
          }
        } catch (...) {
          j->done.set_exception(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
  return fut.get();
}

// Fire and forget on the main loop.
inline void postToMain(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace marlune::gtk
