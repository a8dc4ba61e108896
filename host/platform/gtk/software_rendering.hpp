#pragma once
// The view draws without hardware acceleration and its pages' scripts run without the
// script engine's top compiler. These keep the GL stack (Mesa and its LLVM) out of this process and
// memory out of the web process, and keep the settings that do so away from programs we start.
#include <gio/gio.h>

namespace marlune::gtk {

// Before gtk_init, while this is the only thread: sets the GTK and WebKit switches (a value
// the user set wins) and, when they are all in effect, makes this process's EGL find no
// driver. WebKit's own processes still get theirs.
void useSoftwareRendering();

// Before the first web process starts: the script engine options its pages run with (a value
// the user set wins).
void useLeanScriptEngine();

// A launch context for programs we open (links, mail): without the switches above, unless
// the user had set them.
GAppLaunchContext* newCleanLaunchContext();

}  // namespace marlune::gtk
