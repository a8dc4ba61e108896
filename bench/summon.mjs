// Summon-latency benchmark of the real binary: from the synthetic key press of the global
// shortcut (XTest, as xdotool sends it) to the window mapped and holding the X input focus.
// The program runs hidden, as after a login start, on its own Xvfb display with a private
// session bus and keyring; a close request hides the window again between presses.
//
//   node bench/summon.mjs build/host/platform/gtk/marlune [presses]
//
// The first press also realises the window (it is created hidden); it is reported on its
// own and left out of the percentiles.
import { spawn } from 'node:child_process'
import { resolve } from 'node:path'
import { PYTHON, XLIB_PRELUDE, WINDOW_TITLE } from '../e2e/lib/desktop-tools.mjs'

const binary = resolve(process.argv[2] ?? 'build/host/platform/gtk/marlune')
const presses = Math.max(50, Number(process.argv[3] ?? 100))
process.env.MARLUNE_BINARY = binary
const { Desktop, makeHome, sleep } = await import('../e2e/lib/harness.mjs')

// Watches the root window's children with one X connection, so the map and the focus
// change are seen as events rather than sampled. Prints one JSON array of milliseconds.
const MEASURE = XLIB_PRELUDE + String.raw`
import json, select, time
c_void_p, c_ulong, c_long, c_int, c_uint = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long, ctypes.c_int, ctypes.c_uint
Xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
Xtst.XTestFakeKeyEvent.argtypes = [c_void_p, c_uint, c_int, c_ulong]
X.XStringToKeysym.restype = c_ulong
X.XStringToKeysym.argtypes = [ctypes.c_char_p]
X.XKeysymToKeycode.restype = ctypes.c_ubyte
X.XKeysymToKeycode.argtypes = [c_void_p, c_ulong]
X.XSelectInput.argtypes = [c_void_p, c_ulong, c_long]
X.XPending.argtypes = [c_void_p]
X.XNextEvent.argtypes = [c_void_p, ctypes.POINTER(XEvent)]
X.XConnectionNumber.argtypes = [c_void_p]
X.XGetInputFocus.argtypes = [c_void_p, ctypes.POINTER(c_ulong), ctypes.POINTER(c_int)]
X.XFetchName.argtypes = [c_void_p, c_ulong, ctypes.POINTER(ctypes.c_char_p)]

class XWindowEvent(ctypes.Structure):  # the common head of XMapEvent and XUnmapEvent
    _fields_ = [("type", c_int), ("serial", c_ulong), ("send_event", c_int),
                ("display", c_void_p), ("event", c_ulong), ("window", c_ulong)]

class XFocusChangeEvent(ctypes.Structure):
    _fields_ = [("type", c_int), ("serial", c_ulong), ("send_event", c_int),
                ("display", c_void_p), ("window", c_ulong), ("mode", c_int), ("detail", c_int)]

FocusIn, UnmapNotify, MapNotify = 9, 18, 19
SubstructureNotifyMask, FocusChangeMask = 1 << 19, 1 << 21
TITLE = sys.argv[1].encode()
PRESSES = int(sys.argv[2])

root = X.XDefaultRootWindow(dpy)
X.XSelectInput(dpy, root, SubstructureNotifyMask)
X.XSync(dpy, 0)
fd = X.XConnectionNumber(dpy)
keys = [X.XKeysymToKeycode(dpy, X.XStringToKeysym(k)) for k in (b"Shift_L", b"Control_L", b"BackSpace")]
target = None

def title_of(w):
    name = ctypes.c_char_p()
    return name.value if X.XFetchName(dpy, w, ctypes.byref(name)) and name.value else None

def focused():
    w, revert = c_ulong(), c_int()
    X.XGetInputFocus(dpy, ctypes.byref(w), ctypes.byref(revert))
    return w.value

def events(deadline):
    ev = XEvent()
    while True:
        while X.XPending(dpy):
            X.XNextEvent(dpy, ctypes.byref(ev))
            yield ev
        left = deadline - time.perf_counter()
        if left <= 0:
            sys.exit("timed out waiting for the window")
        select.select([fd], [], [], left)

def press():
    for k in keys:
        Xtst.XTestFakeKeyEvent(dpy, k, 1, 0)
    for k in reversed(keys):
        Xtst.XTestFakeKeyEvent(dpy, k, 0, 0)
    t0 = time.perf_counter()
    X.XFlush(dpy)
    return t0

def summon():
    global target
    t0 = press()
    mapped = False
    for ev in events(t0 + 10):
        if ev.type == MapNotify and not mapped:
            w = ctypes.cast(ctypes.byref(ev), ctypes.POINTER(XWindowEvent)).contents.window
            if target is None and title_of(w) == TITLE:
                target = w
                X.XSelectInput(dpy, target, FocusChangeMask)
            if w == target:
                mapped = True
                if focused() == target:
                    return time.perf_counter() - t0
        elif ev.type == FocusIn and mapped:
            if ctypes.cast(ctypes.byref(ev), ctypes.POINTER(XFocusChangeEvent)).contents.window == target:
                return time.perf_counter() - t0

def hide():
    close_request(target)
    for ev in events(time.perf_counter() + 10):
        if ev.type == UnmapNotify and ctypes.cast(ctypes.byref(ev), ctypes.POINTER(XWindowEvent)).contents.window == target:
            break
    time.sleep(0.15)  # let the page go idle again

results = []
for i in range(PRESSES + 1):
    results.append(summon() * 1000)
    hide()
print(json.dumps(results))
`

function startProgram(env) {
  const child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  return new Promise((res, rej) => {
    let out = ''
    const timer = setTimeout(() => rej(new Error(`no start-up mark in 20 s:\n${out}`)), 20000)
    // The page console reaches the program's stderr.
    const on = (d) => {
      out += d
      if (out.includes('marlune:started')) { clearTimeout(timer); res(child) }
    }
    child.stdout.on('data', on)
    child.stderr.on('data', on)
    child.once('exit', (code) => rej(new Error(`the program ended (${code}):\n${out}`)))
  })
}

function run(cmd, args, env) {
  return new Promise((res, rej) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'inherit'] })
    let out = ''
    child.stdout.on('data', (d) => { out += d })
    child.once('exit', (code) => (code === 0 ? res(out) : rej(new Error(`${cmd} ended with ${code}`))))
  })
}

const pct = (sorted, p) => sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)]

const desktop = await Desktop.start()
let app
try {
  const home = makeHome(desktop.root, 'summon')
  const env = { ...desktop.baseEnv, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
    XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_CACHE_HOME: home.XDG_CACHE_HOME }
  app = await startProgram(env)
  await sleep(1000) // start-up work that follows the mark (seeding, first layout) settles
  const [first, ...rest] = JSON.parse(await run(PYTHON, ['-c', MEASURE, WINDOW_TITLE, String(presses)], desktop.baseEnv))
  const sorted = [...rest].sort((a, b) => a - b)
  console.log(`summon (key press -> window mapped and focused), ${rest.length} presses: ` +
    `p50 ${pct(sorted, 50).toFixed(1)} ms, p99 ${pct(sorted, 99).toFixed(1)} ms, ` +
    `min ${sorted[0].toFixed(1)}, max ${sorted[sorted.length - 1].toFixed(1)}`)
  console.log(`first summon (the window is realised on its first show): ${first.toFixed(1)} ms`)
} finally {
  app?.kill('SIGKILL')
  await desktop.stop()
}
