#include "software_rendering.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace marlune::gtk {
namespace {

struct Switch {
  const char* name;
  const char* value;
};

// GTK 3's spelling (GTK 4 reads GDK_DISABLE=gl); WebKit's shared-memory path needs neither
// DMA-BUF nor compositing.
constexpr Switch kSwitches[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
};

// Options of the web process's script engine. Its top compiler (FTL) keeps what it allocates
// while compiling the page's hot functions: a streamed reply compiles the renderer's, and the
// web process kept about 20 MB more after the first one. Without it a chunk renders about a
// tenth slower; without the compiler below it too (DFG) it saved more but rendered half
// again as slow, which a long reply does feel.
constexpr Switch kScriptEngineOptions[] = {
    {"JSC_useFTLJIT", "0"},
};

// The ones this process set itself, to be left out of what it starts.
std::vector<const char*>& setHere() {
  static std::vector<const char*> names;
  return names;
}

// libglvnd picks its EGL vendors once, on the first EGL call of the process, from this list.
constexpr const char* kVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr unsigned kEglExtensions = 0x3055;  // EGL_EXTENSIONS

// WebKit asks EGL for its client extensions on the first load even when it will not use GL;
// that loads Mesa and LLVM here (about 150 ms and several MB of relocated pages). Making the
// first call ourselves with no vendor listed leaves this process without EGL for good. The
// variable is gone again before any child starts: the web process cannot start without EGL.
void keepEglDriversOut() {
  if (std::getenv(kVendorFiles) || std::getenv(kVendorDirs)) return;  // the user chose
  void* egl = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (!egl) return;
  using QueryString = const char* (*)(void*, int);
  auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"));
  if (query) {
    setenv(kVendorFiles, "/nonexistent/marlune-no-egl-vendor.json", 1);
    query(nullptr, kEglExtensions);
    unsetenv(kVendorFiles);
  }
  dlclose(egl);
}

// Sets the switch unless the user set it; true when it has its value.
bool setUnlessSet(const Switch& s) {
  if (const char* v = std::getenv(s.name)) return std::strcmp(v, s.value) == 0;
  setenv(s.name, s.value, 1);
  setHere().push_back(s.name);
  return true;
}

}  // namespace

void useSoftwareRendering() {
  bool allInEffect = true;
  for (const Switch& s : kSwitches) allInEffect = setUnlessSet(s) && allInEffect;
  if (allInEffect) keepEglDriversOut();
}

void useLeanScriptEngine() {
  for (const Switch& s : kScriptEngineOptions) setUnlessSet(s);
}

GAppLaunchContext* newCleanLaunchContext() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const char* name : setHere()) g_app_launch_context_unsetenv(context, name);
  return context;
}

}  // namespace marlune::gtk
