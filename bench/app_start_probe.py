#!/usr/bin/env python3
"""Helper of bench/app_start.sh: talks to the X server through libX11 (ctypes, nothing to install)
and times programs with the monotonic clock.

  app_start_probe.py wait-desktop SECONDS        until the window manager (when WM is "1") and
                                                 the notification area are there
  app_start_probe.py window TITLE IDLE -- CMD... starts CMD, waits until a viewable window named
                                                 TITLE exists, waits IDLE seconds more, ends CMD
                                                 (SIGTERM, then waits); prints
                                                 "SECONDS_TO_MAP VMRSS_KIB VMHWM_KIB"
  app_start_probe.py exit -- CMD...              runs CMD to its end; prints "SECONDS"

The window is found from X events, not by polling (xdotool's --sync looks every half second, and a
poll every few milliseconds takes CPU from the program on a small machine): the root window and
every window created afterwards report the creation, mapping and reparenting of their children
(SubstructureNotify); windows that carry the title become candidates, and each mapping asks whether
one of them is now viewable. The notification-area icon, an override-redirect window, never counts.
"""

import ctypes
import ctypes.util
import os
import select
import signal
import subprocess
import sys
import time

SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
CREATE_NOTIFY = 16
MAP_NOTIFY = 19
REPARENT_NOTIFY = 21
IS_VIEWABLE = 2
EXIT_TIMEOUT_SECONDS = 10.0
MAP_TIMEOUT_SECONDS = 30.0

Window = ctypes.c_ulong


class XAnyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", Window), ("window", Window)]


class XEvent(ctypes.Union):
    # CreateNotify, MapNotify and ReparentNotify all name the affected window second.
    _fields_ = [("any", XAnyEvent), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def fail(message):
    print(f"app_start_probe: {message}", file=sys.stderr)
    sys.exit(1)


class Display:
    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = Window
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, Window, ctypes.c_long]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetSelectionOwner.restype = Window
        x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.display = x.XOpenDisplay(None)
        if not self.display:
            fail(f"cannot open display {os.environ.get('DISPLAY', '')!r}")
        # Windows vanish between an event and the question about them: such errors are expected and
        # only mean "not this one"; Xlib's default handler would end the process.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._error_handler = handler_type(lambda _display, _error: 0)
        x.XSetErrorHandler(self._error_handler)
        self.root = x.XDefaultRootWindow(self.display)

    def selection_owned(self, name):
        atom = self.x.XInternAtom(self.display, name.encode(), 0)
        return self.x.XGetSelectionOwner(self.display, atom) != 0

    def name(self, window):
        text = ctypes.c_char_p()
        if not self.x.XFetchName(self.display, window, ctypes.byref(text)) or not text.value:
            return None
        value = text.value.decode("utf-8", "replace")
        self.x.XFree(text)
        return value

    def viewable_application_window(self, window):
        attributes = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
            return False
        # The notification-area icon may carry the program's name too: it is a small override-redirect
        # window inside the tray host, never the main window.
        return attributes.map_state == IS_VIEWABLE and not attributes.override_redirect

    def next_event(self, deadline):
        """The next event, or None at the deadline."""
        while not self.x.XPending(self.display):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            select.select([self.x.XConnectionNumber(self.display)], [], [], remaining)
        event = XEvent()
        self.x.XNextEvent(self.display, ctypes.byref(event))
        return event


def wait_desktop(timeout):
    display = Display()
    deadline = time.monotonic() + timeout
    want_wm = os.environ.get("WM") == "1"
    while time.monotonic() < deadline:
        # An EWMH window manager owns WM_S0; the notification area host owns _NET_SYSTEM_TRAY_S0.
        if (not want_wm or display.selection_owned("WM_S0")) and display.selection_owned("_NET_SYSTEM_TRAY_S0"):
            return
        time.sleep(0.05)
    fail("window manager or notification area did not come up")


def memory_kib(pid):
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values.get("VmRSS", 0), values.get("VmHWM", 0)


def end_process(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(EXIT_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        fail(f"the program did not end within {EXIT_TIMEOUT_SECONDS:.0f} s of SIGTERM; killed")


def wait_mapped(display, process, title, deadline):
    """The monotonic time at which a viewable window named title appeared."""
    # Windows that carry the title. Each of them shows up in an event of its own (created, mapped,
    # or reparented into a frame, which the old parent hears of too) before it can be viewable.
    candidates = set()
    while True:
        if process.poll() is not None:
            fail(f"the program ended with {process.returncode} before its window was mapped")
        if time.monotonic() >= deadline:
            fail(f"no viewable window {title!r} within {MAP_TIMEOUT_SECONDS:.0f} s")
        # Wakes now and then without an event, to notice a program that ended early.
        event = display.next_event(min(deadline, time.monotonic() + 0.25))
        if event is None:
            continue
        kind = event.any.type
        if kind not in (CREATE_NOTIFY, MAP_NOTIFY, REPARENT_NOTIFY):
            continue
        if kind == CREATE_NOTIFY:
            # A window manager maps the program's window inside its frame: that event reaches the
            # frame's listeners only.
            display.x.XSelectInput(display.display, event.any.window, SUBSTRUCTURE_NOTIFY_MASK)
        if display.name(event.any.window) == title:
            candidates.add(event.any.window)
        # Mapping a window (or the frame around it) is what makes a candidate viewable.
        if kind != CREATE_NOTIFY and any(display.viewable_application_window(w) for w in candidates):
            return time.monotonic()


def window(title, idle, command):
    display = Display()
    display.x.XSelectInput(display.display, display.root, SUBSTRUCTURE_NOTIFY_MASK)
    display.x.XFlush(display.display)
    started = time.monotonic()
    process = subprocess.Popen(command)
    try:
        mapped = wait_mapped(display, process, title, started + MAP_TIMEOUT_SECONDS)
        time.sleep(idle)
        if process.poll() is not None:
            fail(f"the program ended with {process.returncode} while idle")
        rss, hwm = memory_kib(process.pid)
    finally:
        # Also when the probe fails: no program may outlive its run.
        if process.poll() is None:
            end_process(process)
    print(f"{mapped - started:.4f} {rss} {hwm}")


def run_to_exit(command):
    started = time.monotonic()
    completed = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.monotonic() - started
    if completed.returncode != 0:
        fail(f"{command[0]} ended with {completed.returncode}")
    print(f"{elapsed:.4f}")


def main(args):
    if len(args) == 2 and args[0] == "wait-desktop":
        wait_desktop(float(args[1]))
    elif len(args) >= 5 and args[0] == "window" and args[3] == "--":
        window(args[1], float(args[2]), args[4:])
    elif len(args) >= 3 and args[0] == "exit" and args[1] == "--":
        run_to_exit(args[2:])
    else:
        fail("usage: wait-desktop SECONDS | window TITLE IDLE -- CMD... | exit -- CMD...")


if __name__ == "__main__":
    main(sys.argv[1:])
