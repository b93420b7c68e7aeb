#!/usr/bin/env python3
"""X11 probes for the smoke test, at a point given relative to a named window.

    x11_probe.py sample <window name> <x> <y> <seconds> <origin file>
        From the moment the window is mapped, prints each distinct colour the
        X server shows at the point (#rrggbb), in the order seen; writes the
        window's origin ("X Y") to the origin file.
    x11_probe.py right-click <origin file> <x> <y>
        Moves the pointer to the point of the window found by `sample` and
        clicks the right button, as a person would (through the XTEST
        extension, so the program gets a real event).
"""
import ctypes
import ctypes.util
import subprocess
import sys
import time

mode, name, px, py = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if mode not in ("sample", "right-click"):
    sys.exit("x11_probe: unknown mode " + mode)
x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]
ZPIXMAP, ALL_PLANES = 2, 0xFFFFFFFF

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("x11_probe: no display")
root = x11.XDefaultRootWindow(display)


def window_origin():
    """The absolute position of the named top-level window once it is viewable, else None.
    (GTK also makes an unmapped leader window of the same name.)"""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        parts = line.split()
        if len(parts) < 2 or not parts[0].startswith("0x") or parts[1] != '"%s":' % name:
            continue
        out = subprocess.run(["xwininfo", "-id", parts[0]], capture_output=True, text=True).stdout
        if "IsViewable" not in out:
            continue
        fields = dict(l.strip().split(":", 1) for l in out.splitlines() if ":" in l)
        return int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
    return None


if mode == "right-click":
    with open(name) as f:
        origin = tuple(int(v) for v in f.read().split())
else:
    deadline = time.monotonic() + 120
    origin = None
    while origin is None and time.monotonic() < deadline:
        origin = window_origin()
        if origin is None:
            time.sleep(0.01)
    if origin is None:
        sys.exit("x11_probe: the window never showed")

if mode == "right-click":
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent(display, -1, origin[0] + px, origin[1] + py, 0)
    x11.XFlush(display)
    time.sleep(0.2)
    xtst.XTestFakeButtonEvent(display, 3, 1, 0)
    xtst.XTestFakeButtonEvent(display, 3, 0, 0)
    x11.XFlush(display)
    sys.exit(0)

seconds = float(sys.argv[5])
with open(sys.argv[6], "w") as f:
    f.write("%d %d\n" % origin)
seen = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    image = x11.XGetImage(display, root, origin[0] + px, origin[1] + py, 1, 1, ALL_PLANES, ZPIXMAP)
    if image:
        colour = "#%06x" % (x11.XGetPixel(image, 0, 0) & 0xFFFFFF)
        x11.XDestroyImage(image)
        if not seen or seen[-1] != colour:
            seen.append(colour)
            print(colour, flush=True)
    time.sleep(0.005)
