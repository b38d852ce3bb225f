#!/usr/bin/env python3
"""Hides a program's shown top-level windows on the current X display, for measure.sh.

    x_window.py unmap PID

Without a window manager (Xvfb) a window cannot be minimised, but GTK takes an unmap it did
not ask for as its window being iconified, which is what a minimised window looks like to
the web view. The windows are found by the _NET_WM_PID that GTK sets on them; prints how
many were hidden and fails when there were none.
"""
import ctypes
import ctypes.util
import sys

Window = ctypes.c_ulong
Atom = ctypes.c_ulong
IS_VIEWABLE = 2


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "unmap":
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    pid = int(sys.argv[2])
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = Window
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = Atom
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                             ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
        ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(WindowAttributes)]
    x.XUnmapWindow.argtypes = [ctypes.c_void_p, Window]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    display = x.XOpenDisplay(None)
    if not display:
        print("x_window.py: cannot open the display", file=sys.stderr)
        return 1
    wm_pid = x.XInternAtom(display, b"_NET_WM_PID", 0)
    root_return, parent = Window(), Window()
    children = ctypes.POINTER(Window)()
    count = ctypes.c_uint()
    x.XQueryTree(display, x.XDefaultRootWindow(display), ctypes.byref(root_return),
                 ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
    changed = 0
    for i in range(count.value):
        window = children[i]
        kind, fmt = Atom(), ctypes.c_int()
        items, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        # 6 is XA_CARDINAL; 32-bit items come back as C longs.
        if x.XGetWindowProperty(display, window, wm_pid, 0, 1, 0, 6, ctypes.byref(kind), ctypes.byref(fmt),
                                ctypes.byref(items), ctypes.byref(after), ctypes.byref(data)) != 0:
            continue
        owner = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[0] if data and items.value else None
        if data:
            x.XFree(data)
        if owner != pid:
            continue
        attributes = WindowAttributes()
        if not x.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
            continue
        if attributes.map_state != IS_VIEWABLE:
            continue
        x.XUnmapWindow(display, window)
        changed += 1
    if children:
        x.XFree(children)
    x.XSync(display, 0)
    x.XCloseDisplay(display)
    print(changed)
    return 0 if changed else 1


if __name__ == "__main__":
    sys.exit(main())
