#!/usr/bin/env python3
"""Two instances of the real program, each in its own network namespace with
its own configuration folder, driven through WebKitWebDriver under a virtual
display, as a person would use them:

- start-up: the identity file made, a share store left by an earlier run
  removed, an empty list, the window's size, place and minimum; a
  configuration folder that cannot be made shows the engine's error in the
  page, and SIGTERM ends that program;
- the receiver refuses bad tickets (the page's check, then the program's
  text) and malformed command arguments;
- a folder sent through the file dialog's answer, its ticket shown, copied
  with the page's button and pasted with Ctrl+V on the other side, received
  byte-identical, "done" shown;
- a folder dragged from another window (the pointer moved through XTEST)
  and dropped onto the sender's, received with a pause and a resume;
- a receive cancelled by removing it while it runs;
- a sender that quits mid-transfer: the receiver shows its retry state and
  finishes once the sender, started again, shares the same folder (same key,
  same content, same ticket).

Screenshots of every step (both languages, both themes) go to the output
folder.

    e2e_test.py <pontivax> <output folder> <drag_source>

Needs root (namespaces), ip and tc (iproute2), xvfb-run and WebKitWebDriver;
exits 77 (skipped) without them.  The namespaces are removed whatever
happens; the link between them is slowed down so that transfers last long
enough to be paused, cancelled and cut.
"""
import base64
import concurrent.futures
import ctypes
import ctypes.util
import filecmp
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIPPED = 77
PROG, OUT, DRAG_SOURCE = (os.path.abspath(a) for a in sys.argv[1:4])
SCREEN = (2400, 900)
NS_PREFIX = "pvxapp-"
ADDR_A, ADDR_B = "10.98.0.1", "10.98.0.2"
SENDER_PORT = 47311
BAD_TICKET_TEXT = "Ce billet n'est pas valide. Copie-le en entier depuis l'autre poste."


T0 = time.monotonic()


def log(*a):
    print(f"e2e [{time.monotonic() - T0:5.1f} s]:", *a, flush=True)


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def sh(*cmd, ok=True):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if ok and r.returncode != 0:
        raise Failure(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r


def wait_for(pred, what, limit=30.0, every=0.1):
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        last = pred()
        if last:
            return last
        time.sleep(every)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


# ---- network namespaces ----------------------------------------------------

def remove_stale_namespaces():
    """Namespaces of ours whose test process is gone (a killed run)."""
    listing = sh("ip", "netns", "list", ok=False).stdout
    for name in re.findall(rf"^({NS_PREFIX}(\d+)-\d+-[ab])\b", listing, re.M):
        if not os.path.exists(f"/proc/{name[1]}"):
            sh("ip", "netns", "del", name[0], ok=False)


class Namespaces:
    """Two namespaces joined by a veth pair, one address at each end, no
    route anywhere else; the sender's side sends at a limited rate."""

    def __init__(self):
        tag = f"{NS_PREFIX}{os.getpid()}-{random.randrange(1 << 30)}"
        self.a, self.b = tag + "-a", tag + "-b"
        self.made = []

    def __enter__(self):
        remove_stale_namespaces()
        for ns in (self.a, self.b):
            sh("ip", "netns", "add", ns)
            self.made.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", self.a, "link", "add", "pva", "type", "veth", "peer", "name", "pvb", "netns", self.b)
        sh("ip", "-n", self.a, "addr", "add", ADDR_A + "/24", "dev", "pva")
        sh("ip", "-n", self.b, "addr", "add", ADDR_B + "/24", "dev", "pvb")
        sh("ip", "-n", self.a, "link", "set", "pva", "up")
        sh("ip", "-n", self.b, "link", "set", "pvb", "up")
        # About 2 MB/s from the sender: an 8 MiB folder takes a few seconds.
        sh("ip", "netns", "exec", self.a, "tc", "qdisc", "add", "dev", "pva", "root", "tbf", "rate", "16mbit",
           "burst", "64kb", "limit", "1mb")
        return self

    def __exit__(self, *exc):
        for ns in self.made:
            sh("ip", "netns", "del", ns, ok=False)

    def port_bound(self, ns, port):
        r = sh("ip", "netns", "exec", ns, "ss", "-Hunl", f"sport = :{port}", ok=False)
        return r.stdout.strip() != ""


CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def join_namespace(ns):
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {ns}")
    finally:
        os.close(fd)


# ---- one instance: a driver and its window ---------------------------------

NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Instance:
    def __init__(self, name, ns, work, extra_env):
        self.name, self.ns = name, ns
        self.home = os.path.join(work, name)
        self.dialog_file = os.path.join(self.home, "dialog.json")
        for d in ("home", "run", "data", "cache", "xdg-config"):
            os.makedirs(os.path.join(self.home, d), mode=0o700, exist_ok=True)
        self.env = dict(os.environ)
        for k in ("PONTIVAX_CONFIG_DIR", "XDG_DOWNLOAD_DIR", "http_proxy", "https_proxy", "HTTP_PROXY"):
            self.env.pop(k, None)
        self.env.update({
            # WebKit's sandbox cannot set itself up as root in a container;
            # for this test only, the program never sets it.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11", "LIBGL_ALWAYS_SOFTWARE": "1",
            "HOME": os.path.join(self.home, "home"), "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"), "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "xdg-config"),
            "PONTIVAX_TEST_DIALOG": self.dialog_file, "PONTIVAX_TEST_RELAYS": "off",
            # GTK, fontconfig and JavaScriptCore keep memory until the end.
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        self.env.update(extra_env)
        self.pool = concurrent.futures.ThreadPoolExecutor(1, initializer=join_namespace, initargs=(ns,))
        self.driver = None
        self.sid = None
        self.shots = 0

    def config_dir(self):
        return self.env.get("PONTIVAX_CONFIG_DIR") or os.path.join(self.env["XDG_CONFIG_HOME"], "PONTIVAX")

    # -- the driver's wire protocol, spoken from inside the namespace
    def _http(self, method, path, body, timeout):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with NO_PROXY.open(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")

    def wd(self, method, path, body=None, timeout=60):
        return self.pool.submit(self._http, method, path, body, timeout).result()

    def start_driver(self):
        for _ in range(5):
            port = random.randrange(20000, 40000)
            self.base = f"http://127.0.0.1:{port}"
            self.driver = subprocess.Popen(
                ["ip", "netns", "exec", self.ns, "WebKitWebDriver", "--host=127.0.0.1", f"--port={port}"],
                env=self.env, stdout=open(os.path.join(OUT, f"driver-{self.name}.log"), "ab"),
                stderr=subprocess.STDOUT, start_new_session=True)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and self.driver.poll() is None:
                try:
                    if self.wd("GET", "/status", timeout=2).get("value", {}).get("ready"):
                        return
                except OSError:
                    pass
                time.sleep(0.2)
            self.stop_driver()
        raise Failure(f"{self.name}: WebKitWebDriver did not start")

    def stop_driver(self):
        if self.driver and self.driver.poll() is None:
            os.killpg(self.driver.pid, signal.SIGTERM)
            try:
                self.driver.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, signal.SIGKILL)
                self.driver.wait()
        self.driver = None

    def open_window(self):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": PROG, "args": ["--automation"]}}}}
        reply = self.wd("POST", "/session", caps, timeout=90)
        self.sid = reply.get("value", {}).get("sessionId")
        check(self.sid, f"{self.name}: no session: {reply}")
        wait_for(lambda: self.wd("GET", f"/session/{self.sid}/url").get("value") == "app://localhost/index.html",
                 f"{self.name}: the page from app://")
        wait_for(lambda: self.js("return !!document.querySelector('.toolbar')"), f"{self.name}: the page drawn")

    def program_pid(self):
        """The program the driver started (its child, under `ip netns exec`)."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                with open(f"/proc/{entry}/stat") as f:
                    sid = int(f.read().rsplit(")", 1)[1].split()[3])
            except OSError:
                continue
            if argv and argv[0] == PROG.encode() and sid == self.driver.pid:
                return int(entry)
        return None

    def s(self, path):
        return f"/session/{self.sid}{path}"

    # -- the page
    def js(self, script, *args):
        r = self.wd("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})
        v = r.get("value")
        if isinstance(v, dict) and "error" in v:
            raise Failure(f"{self.name}: script failed: {v}")
        return v

    def invoke(self, cmd, args):
        """A command through the bridge, as the page calls it: ("ok", value) or ("err", text)."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.webkit.messageHandlers.bridge.postMessage({cmd: arguments[0], args: arguments[1]})"
                  ".then(v => done(['ok', JSON.parse(v)]), e => done(['err', String(e && e.message || e)]));")
        r = self.wd("POST", self.s("/execute/async"), {"script": script, "args": [cmd, args]})
        return tuple(r.get("value"))

    def transfers(self):
        status, value = self.invoke("list_transfers", {})
        check(status == "ok", f"{self.name}: list_transfers: {value}")
        return value

    def transfer(self, tid):
        return next((t for t in self.transfers() if t["id"] == tid), None)

    def _find(self, css):
        v = self.wd("POST", self.s("/element"), {"using": "css selector", "value": css}).get("value", {})
        return next((x for k, x in v.items() if k.startswith("element-")), None) if isinstance(v, dict) else None

    def element(self, css):
        eid = self._find(css)
        check(eid, f"{self.name}: no element {css}")
        return eid

    def click(self, css, limit=15.0):
        """Clicks `css` once it is shown and enabled; a click refused while
        the page still moves (a dialog opening) is tried again."""
        deadline = time.monotonic() + limit
        while True:
            eid = self._try_element(css)
            if eid:
                r = self.wd("POST", self.s(f"/element/{eid}/click"), {})
                if r.get("value") is None:
                    return
                refused = r.get("value", {}).get("error")
                if refused not in ("element not interactable", "element click intercepted",
                                   "stale element reference", "no such element"):
                    raise Failure(f"{self.name}: click {css}: {r}")
            if time.monotonic() > deadline:
                raise Failure(f"{self.name}: could not click {css}")
            time.sleep(0.1)

    def _try_element(self, css):
        shown = self.js("const e = document.querySelector(arguments[0]);"
                        "return !!e && !e.disabled && e.getClientRects().length > 0", css)
        return self._find(css) if shown else None

    def type_into(self, css, text):
        eid = self.element(css)
        self.wd("POST", self.s(f"/element/{eid}/clear"), {})
        r = self.wd("POST", self.s(f"/element/{eid}/value"), {"text": text})
        check(r.get("value") is None, f"{self.name}: typing into {css}: {r}")

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? (e.value ?? e.textContent) : null;",
                       css)

    def answer_dialog(self, value):
        with open(self.dialog_file, "w") as f:
            json.dump(value, f)

    def look(self):
        return self.js("return [document.documentElement.lang, document.documentElement.getAttribute('data-theme')]")

    def press_escape(self):
        keys = [{"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]
        r = self.wd("POST", self.s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
        check(r.get("value") is None, f"{self.name}: Escape: {r}")

    def settings(self, lang, theme):
        self.close_dialog()
        self.click(".toolbar > .icon-btn:last-of-type")
        self.click(f"[data-dialog=settings] .segment[data-value={lang}]")
        self.click(f"[data-dialog=settings] .segment[data-value={theme}]")
        wait_for(lambda: self.look() == [lang, theme], f"{self.name}: {lang}/{theme} applied")
        self.close_dialog()

    def dialog_open(self):
        return self.js("return !!document.querySelector('.dialog')")

    def close_dialog(self):
        """Escape closes the open dialog, as the page's shortcut says."""
        deadline = time.monotonic() + 10
        while self.dialog_open():
            check(time.monotonic() < deadline, f"{self.name}: the dialog stays open")
            self.press_escape()
            time.sleep(0.2)

    def screenshot(self, step):
        self.shots += 1
        # After the fonts and two frames, so the picture is what the page shows.
        self.wd("POST", self.s("/execute/async"), {"script": (
            "const done = arguments[arguments.length - 1];"
            "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));"),
            "args": []})
        lang, theme = self.look()
        r = self.wd("GET", self.s("/screenshot"))
        path = os.path.join(OUT, f"{self.name}-{self.shots:02d}-{step}-{lang}-{theme}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(r.get("value", "")))
        check(os.path.getsize(path) > 1000, f"{self.name}: screenshot {step} is empty")

    def close_window(self):
        if self.sid:
            self.wd("DELETE", self.s("/window"), timeout=30)
            self.wd("DELETE", self.s(""), timeout=30)
            self.sid = None


# ---- files -------------------------------------------------------------------

def make_tree(root, files):
    for rel, size in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(random.randbytes(size))


class XTest:
    """The pointer moved and pressed as a person would (XTEST)."""

    def __init__(self):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        check(self.display, "no X display")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1 if down else 0, 0)
        self.x11.XFlush(self.display)


def drag_onto(inst, path):
    """Drags `path` from a window that offers it as a file onto the middle
    of `inst`'s window."""
    rect = inst.wd("GET", inst.s("/window/rect")).get("value", {})
    src = (rect["x"] + 100, rect["y"] + rect["height"] + 40)
    dst = (rect["x"] + rect["width"] // 2, rect["y"] + rect["height"] // 2)
    source = subprocess.Popen([DRAG_SOURCE, str(src[0] - 60), str(src[1] - 40), path], stdout=subprocess.PIPE,
                              text=True, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1"))
    try:
        check(source.stdout.readline().strip() == "ready", "the drag source did not show")
        x = XTest()
        x.move(*src)
        time.sleep(0.2)
        x.button(True)
        steps = 30
        for i in range(1, steps + 1):
            x.move(src[0] + (dst[0] - src[0]) * i // steps, src[1] + (dst[1] - src[1]) * i // steps)
            time.sleep(0.03)
        # The page shows the drop look while files hover over it.
        wait_for(lambda: inst.js("return !!document.querySelector('.dropzone.over')"), "the drop look")
        inst.screenshot("dragging")
        x.move(dst[0] + 5, dst[1] + 5)
        time.sleep(0.1)
        x.button(False)
        source.wait(20)
    finally:
        if source.poll() is None:
            source.kill()
            source.wait()


def same_tree(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    return not mismatch and not errors and all(same_tree(os.path.join(a, d), os.path.join(b, d))
                                               for d in cmp.common_dirs)


def send_stores(config):
    folder = os.path.join(config, "send")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


# ---- the scenario -------------------------------------------------------------

def receive(recv, ticket, dest, paste=False):
    """Puts `ticket` in the receive dialog (typed, or pasted from the
    clipboard with Ctrl+V), chooses `dest` through the folder dialog and
    starts; returns the new transfer's id."""
    before = {t["id"] for t in recv.transfers()}
    recv.click(".toolbar [data-role=receive]")
    recv.answer_dialog(dest)
    choose_folder(recv, dest)
    field = "[data-dialog=receive] .ticket-input input"
    if paste:
        recv.type_into(field, "\ue009v\ue000")  # Ctrl+V
        wait_text(recv, field, ticket)
    else:
        recv.type_into(field, ticket)
    recv.click("[data-dialog=receive] [data-role=submit]")
    new = wait_for(lambda: [t["id"] for t in recv.transfers() if t["id"] not in before], "the new receive")
    return new[0]


def choose_folder(recv, dest, limit=30.0):
    """Clicks the receive dialog's "change" and waits for `dest` (the folder
    dialog's scripted answer) in its field.  On a loaded machine this wait
    has run out now and then, before any transfer, with the same run passing
    when repeated: a click that shows nothing within 5 s is given again, as a
    person would, and the log says so (with what the field held)."""
    field = "[data-dialog=receive] .field-value input"
    deadline = time.monotonic() + limit
    while True:
        recv.click("[data-dialog=receive] [data-role=change]")
        try:
            wait_for(lambda: recv.text(field) == dest, "the receive folder shown",
                     limit=min(5.0, max(0.1, deadline - time.monotonic())))
            return
        except Failure:
            if time.monotonic() >= deadline:
                raise
            log(f"{recv.name}: the chosen folder not shown 5 s after the click "
                f"(field: {recv.text(field)!r}); clicking again")


def wait_text(inst, css, want, limit=15.0):
    seen = []

    def shown():
        seen.append(inst.text(css))
        return seen[-1] == want
    try:
        wait_for(shown, f"{inst.name}: {want!r} in {css}", limit)
    except Failure as e:
        raise Failure(f"{e}; shown: {seen[-1]!r}") from None


def state_of(inst, tid):
    t = inst.transfer(tid)
    return t and t["state"]


def wait_progress(inst, tid):
    """Until some bytes of `tid` arrived but not all."""
    def moving():
        t = inst.transfer(tid)
        return t and t["state"] == "active" and 0 < t["done"] < t["total"] and t
    return wait_for(moving, f"{inst.name}: transfer {tid} under way", every=0.05)


def scenario(work, nets):
    sender = Instance("sender", nets.a, work, {"PONTIVAX_TEST_BIND": f"{ADDR_A}:{SENDER_PORT}"})
    recv = Instance("receiver", nets.b, work, {"PONTIVAX_CONFIG_DIR": os.path.join(work, "receiver", "config")})
    broken_home = os.path.join(work, "not-a-folder")
    open(broken_home, "w").close()
    broken = Instance("broken", nets.b, work, {"PONTIVAX_CONFIG_DIR": os.path.join(broken_home, "config")})
    instances = [sender, recv, broken]
    try:
        # A share store an earlier run left behind is removed at start.
        leftover = os.path.join(sender.config_dir(), "send", "0123456789abcdef")
        os.makedirs(leftover)

        def start_broken():
            broken.start_driver()
            broken.open_window()
            # The page shows the error of its first call for a few seconds.
            toast = wait_for(lambda: broken.text(".toast-message"), "the identity error shown")
            check(toast.startswith("erreur de fichier : "), f"identity error shown as {toast!r}")
            broken.screenshot("config-unusable")
            status, text = broken.invoke("app_info", {})
            check(status == "err" and text == toast, f"app_info with no configuration folder: {status} {text!r}")
            # A termination request closes the window and ends the program.
            pid = broken.program_pid()
            check(pid, "the program of the unusable folder not found")
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not os.path.exists(f"/proc/{pid}"), "the program's end after SIGTERM", limit=20)
            broken.sid = None
            broken.stop_driver()

        with concurrent.futures.ThreadPoolExecutor(3) as starting:
            started = [starting.submit(lambda i=i: (i.start_driver(), i.open_window())) for i in (sender, recv)]
            started.append(starting.submit(start_broken))
            for f in started:
                f.result()

        # ---- start-up
        log("start-up")
        for inst in (sender, recv):
            status, info = inst.invoke("app_info", {})
            check(status == "ok", f"{inst.name}: app_info: {info}")
            inst.info = info
            key = os.path.join(inst.config_dir(), "secret.key")
            check(os.path.isfile(key) and os.stat(key).st_mode & 0o777 == 0o600, f"{inst.name}: {key} not made 0600")
            check(info["configDir"] == inst.config_dir(), f"{inst.name}: configDir {info['configDir']}")
            check(inst.transfers() == [], f"{inst.name}: the first list is not empty")
            wait_for(lambda i=inst: i.text(".host-name") == i.info["host"], f"{inst.name}: host shown")
            inst.screenshot("start")
        check(sender.info["nodeId"] != recv.info["nodeId"], "both instances have the same identity")
        # The desktop entry finds the window by its class.
        tree = sh("xwininfo", "-root", "-children").stdout
        check('"PONTIVAX": ("app.pontivax.desktop" "app.pontivax.desktop")' in tree, f"window classes: {tree}")
        # The window: 1100 x 680, centred on the screen, never smaller than
        # 900 x 560.
        rect = recv.wd("GET", recv.s("/window/rect")).get("value", {})
        check((rect.get("width"), rect.get("height")) == (1100, 680), f"window size {rect}")
        check((rect.get("x"), rect.get("y")) == ((SCREEN[0] - 1100) // 2, (SCREEN[1] - 680) // 2),
              f"window not centred: {rect}")
        recv.wd("POST", recv.s("/window/rect"), {"width": 600, "height": 400})
        rect = wait_for(lambda: (lambda r: r if r.get("width") != 1100 else None)(
            recv.wd("GET", recv.s("/window/rect")).get("value", {})), "the window resized")
        check(rect.get("width") >= 900 and rect.get("height") >= 560, f"window shrank below its minimum: {rect}")
        # Side by side from here on, the sender's window at the left.
        recv.wd("POST", recv.s("/window/rect"), {"x": SCREEN[0] - 1100, "y": 0, "width": 1100, "height": 680})
        sender.wd("POST", sender.s("/window/rect"), {"x": 0, "y": 0})
        check(send_stores(sender.config_dir()) == [], f"left-over share store kept: {send_stores(sender.config_dir())}")

        # ---- bad tickets and malformed arguments
        log("bad tickets")
        recv.click(".toolbar [data-role=receive]")
        recv.type_into("[data-dialog=receive] .ticket-input input", "pas un billet")
        wait_for(lambda: "is-invalid" in recv.js(
            "return document.querySelector('[data-dialog=receive] .ticket-message').className"), "the page's refusal")
        check(recv.js("return document.querySelector('[data-dialog=receive] [data-role=submit]').disabled"),
              "an invalid ticket can be submitted")
        recv.type_into("[data-dialog=receive] .ticket-input input", "blob" + "a" * 60)
        recv.click("[data-dialog=receive] [data-role=submit]")
        wait_text(recv, ".toast-message", BAD_TICKET_TEXT)
        recv.screenshot("bad-ticket")
        recv.close_dialog()
        for cmd, args, names in [("receive_start", {"ticket": 5, "dest": "/tmp"}, "ticket"),
                                 ("receive_start", {"ticket": "blobx"}, "dest"),
                                 ("send_start", {"paths": "/etc"}, "paths"),
                                 ("transfer_pause", {"id": -1}, "id"),
                                 ("transfer_open", {}, "id"),
                                 ("free_space", {"path": None}, "path")]:
            status, text = recv.invoke(cmd, args)
            check(status == "err" and names in text and cmd in text, f"{cmd} {args}: {status} {text!r}")
        check(recv.transfers() == [], "a refused command made a transfer")

        # ---- a folder through the file dialog
        log("send through the dialog")
        trip = os.path.join(work, "files", "Vacances été")
        make_tree(trip, {"lisez-moi.txt": 300, "photos/plage.jpg": 1 << 20, "photos/vide.txt": 0,
                         "notes/2024/juillet.md": 4000})
        sender.answer_dialog(trip)
        sender.click(".toolbar [data-role=send]")
        sender.click("[data-dialog=send] .dz-buttons .btn:nth-child(2)")
        ticket = wait_for(lambda: sender.text("[data-dialog=send] .ticket-field"), "the ticket shown")
        out = next(t for t in sender.transfers() if t["dir"] == "out")
        check(out["ticket"] == ticket and out["state"] == "sharing" and out["name"] == "Vacances été",
              f"sender's record: {out}")
        sender.screenshot("sharing")

        # Copied on one computer, pasted on the other (one X display, so one
        # clipboard).
        sender.click("[data-dialog=send] [data-role=copy]")
        dest1 = os.path.join(work, "receiver", "home", "reçus")
        tid = receive(recv, ticket, dest1, paste=True)
        wait_for(lambda: state_of(recv, tid) == "done", "the first receive done")
        wait_text(recv, f"tr.row[data-id='{tid}'] .pill-label", "Vérifié")
        check(same_tree(trip, os.path.join(dest1, "Vacances été")), "received files differ")
        check(not os.path.exists(os.path.join(dest1, ".pontivax-partial")), "partial store left after success")
        recv.screenshot("received")
        sender.screenshot("served")

        # The other language and the light theme from here on.
        sender.settings("en", "light")
        recv.settings("en", "light")
        sender.screenshot("served")
        recv.screenshot("received")

        log("first receive checked")
        # Stopping the share frees its address and removes its store.
        sender.click(".details [data-role=stop-share]")
        wait_for(lambda: not nets.port_bound(nets.a, SENDER_PORT), "the first share stopped")
        wait_for(lambda: send_stores(sender.config_dir()) == [], "the first share's store removed")

        log("first share stopped")
        # ---- a folder by a drop, then pause and resume
        log("send by a drop; pause and resume")
        big = os.path.join(work, "files", "gros")
        # About 12 s through the slowed link: a pause clicked on a loaded
        # machine still lands before the end.
        make_tree(big, {"film.bin": 24 << 20, "info.txt": 120})
        drag_onto(sender, big)
        ticket2 = wait_for(lambda: sender.text("[data-dialog=send] .ticket-field"), "the dropped folder's ticket")
        check(ticket2 != ticket, "two shares gave one ticket")
        dropped = [t for t in sender.transfers() if t["ticket"] == ticket2]
        check(len(dropped) == 1 and dropped[0]["name"] == "gros", f"the dropped share: {dropped}")
        sender.screenshot("sharing-dropped")

        dest2 = os.path.join(work, "receiver", "home", "pause")
        tid = receive(recv, ticket2, dest2)
        wait_progress(recv, tid)
        recv.click(".tool-group .icon-btn:nth-child(2)")  # pause
        wait_for(lambda: state_of(recv, tid) == "paused", "paused")
        paused = recv.transfer(tid)
        check(paused["done"] < paused["total"] and paused["rate"] == 0, f"paused record: {paused}")
        recv.screenshot("paused")
        recv.click(".tool-group .icon-btn:nth-child(1)")  # resume
        wait_for(lambda: state_of(recv, tid) == "done", "the resumed receive done")
        check(same_tree(big, os.path.join(dest2, "gros")), "resumed files differ")

        recv.settings("fr", "light")
        recv.screenshot("resumed")

        # ---- a receive cancelled while it runs
        log("cancelled receive")
        dest3 = os.path.join(work, "receiver", "home", "annule")
        tid = receive(recv, ticket2, dest3)
        wait_progress(recv, tid)
        recv.click(".tool-group .icon-btn:nth-child(3)")  # remove
        wait_for(lambda: recv.transfer(tid) is None, "the cancelled receive gone")
        recv.screenshot("cancelled")
        time.sleep(1)
        check(not os.path.exists(os.path.join(dest3, "gros")), "a cancelled receive exported files")

        # ---- the sender quits mid-transfer and comes back
        log("sender quits mid-transfer")
        sender.settings("fr", "dark")
        recv.settings("en", "dark")
        dest4 = os.path.join(work, "receiver", "home", "reprise")
        tid = receive(recv, ticket2, dest4)
        wait_progress(recv, tid)
        # Every look of the row and of its details, as the page shows them.
        recv.js("const row = arguments[0]; window.__looks = [];"
                "new MutationObserver(() => {"
                "  const pill = document.querySelector(`tr.row[data-id='${row}'] .pill-label`);"
                "  const info = document.querySelector('.details .kv');"
                "  const look = (pill ? pill.textContent : '') + '|' + (info ? info.textContent : '');"
                "  if (window.__looks[window.__looks.length - 1] !== look) window.__looks.push(look);"
                "}).observe(document.body, {subtree: true, childList: true, characterData: true});", tid)
        pid = sender.program_pid()
        check(pid, "the sender's process not found")
        t0 = time.monotonic()
        sender.close_window()
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), "the sender's exit", limit=20)
        log(f"sender gone {time.monotonic() - t0:.1f} s after the quit")
        check(send_stores(sender.config_dir()) == [], "the share's store outlived its program")

        # The retry state: "waiting" with the failure as its note, shown as
        # "Connecting…" with "Waiting for the other computer…" and the note.
        def retried():
            looks = recv.js("return window.__looks")
            return any(look.startswith("Connecting…|") and "Waiting for the other computer…" in look
                       for look in looks)
        wait_for(retried, "the receiver's retry state")
        waiting = recv.transfer(tid)
        check(waiting["state"] == "waiting" and waiting["done"] < waiting["total"], f"retry record: {waiting}")
        log(f"retrying {time.monotonic() - t0:.1f} s after the quit")
        recv.screenshot("retrying")

        log("sender started again")
        sender.open_window()
        sender.answer_dialog(big)
        sender.click(".toolbar [data-role=send]")
        sender.click("[data-dialog=send] .dz-buttons .btn:nth-child(2)")
        ticket3 = wait_for(lambda: sender.text("[data-dialog=send] .ticket-field"), "the ticket again")
        check(ticket3 == ticket2, f"the restarted sender's ticket differs: {ticket3} vs {ticket2}")
        log("sharing again")
        sender.screenshot("sharing-again")
        wait_for(lambda: state_of(recv, tid) == "done", "the receive after the sender's return", limit=60)
        check(same_tree(big, os.path.join(dest4, "gros")), "files received across the restart differ")
        wait_text(recv, f"tr.row[data-id='{tid}'] .pill-label", "Verified")
        recv.screenshot("received-after-restart")
        log("OK")
    except Exception:
        for inst in instances:
            try:
                if inst.sid:
                    inst.screenshot("failure")
                    log(f"{inst.name} transfers at the failure:", json.dumps(inst.transfers()))
            except Exception:  # noqa: BLE001 - only a picture of the failure
                pass
        raise
    finally:
        for inst in instances:
            try:
                if inst.driver:
                    inst.close_window()
            except Exception:  # noqa: BLE001 - the run already failed or is over
                pass
            inst.stop_driver()
            inst.pool.shutdown(wait=False)


def main():
    if not os.environ.get("PONTIVAX_E2E_INNER"):
        missing = [t for t in ("ip", "tc", "ss", "xvfb-run", "WebKitWebDriver") if not shutil.which(t)]
        if os.geteuid() != 0 or missing:
            print(f"e2e: skipped (needs root and {', '.join(missing) or 'nothing else'})")
            return SKIPPED
        shutil.rmtree(OUT, ignore_errors=True)
        os.makedirs(OUT)
        env = dict(os.environ, PONTIVAX_E2E_INNER="1")
        # The whole run, X server included, is bounded.
        # Wide enough for both windows side by side and a drag source below.
        return subprocess.call(["timeout", "-k", "10", "240", "xvfb-run", "-a", "-s",
                                f"-screen 0 {SCREEN[0]}x{SCREEN[1]}x24 -nolisten tcp", sys.executable, __file__,
                                PROG, OUT, DRAG_SOURCE], env=env)

    # A stop from outside still removes the namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="pontivax-e2e-")
    try:
        with Namespaces() as nets:
            scenario(work, nets)
        return 0
    except Failure as e:
        log("FAIL:", e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
