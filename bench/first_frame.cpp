// Prints when the first frame with content reaches the X server: the moment a new top-level
// window first shows more than a plain background, as the user would see it. Start it before
// the program; it prints "ready", then "first-frame <ms since the epoch>" and ends.
//
//   first-frame [time-out in s, default 30]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

namespace {

double nowMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
}

// A background is one colour, two with the window's edge; a frame with text and a sidebar
// has many more.
bool hasContent(Display* display, Window window) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!image) return false;
  std::set<unsigned long> colours;
  for (int y = 0; y < attrs.height && colours.size() < 4; y += 4)
    for (int x = 0; x < attrs.width && colours.size() < 4; x += 4)
      colours.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return colours.size() >= 4;
}

}  // namespace

int main(int argc, char** argv) {
  const double timeoutMs = (argc > 1 ? std::atof(argv[1]) : 30.0) * 1000.0;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  int damageEvent = 0, damageError = 0;
  if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
    std::fprintf(stderr, "no DAMAGE extension\n");
    return 2;
  }
  // A window gone between its event and our read of it is no reason to stop.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  const double end = nowMs() + timeoutMs;
  while (nowMs() < end) {
    if (XPending(display) == 0) {
      timespec pause{0, 1000000};  // 1 ms
      nanosleep(&pause, nullptr);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    const double at = nowMs();  // when the frame arrived, before we read it back
    Window shown = None;
    if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect) {
      XDamageCreate(display, event.xmap.window, XDamageReportNonEmpty);
      shown = event.xmap.window;
    } else if (event.type == damageEvent + XDamageNotify) {
      const auto* damage = reinterpret_cast<XDamageNotifyEvent*>(&event);
      XDamageSubtract(display, damage->damage, None, None);
      shown = damage->drawable;
    }
    if (shown != None && hasContent(display, shown)) {
      std::printf("first-frame %.1f\n", at);
      std::fflush(stdout);
      XCloseDisplay(display);
      return 0;
    }
  }
  std::fprintf(stderr, "no frame with content in time\n");
  XCloseDisplay(display);
  return 1;
}
