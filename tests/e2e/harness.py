"""What every end-to-end scenario shares: checks and waits, the child processes, the X window and tray of
the program under test, its page through WebKitWebDriver, and the devserver's IM side.

run.py starts one program and one devserver; each scenario module in scenarios/ is a `run(desktop)` that
drives them through a `Desktop` and reports through `check`."""
import base64
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

failures = []
children = []
_options = None

WEB = Path(__file__).resolve().parents[2] / "web"
AUTH_URL = "http://127.0.0.1:10008"
IM_API_URL = "http://127.0.0.1:10002"
# The devserver's control API answers only callers that show its secret (given to it at start).
CONTROL_SECRET = secrets.token_urlsafe(24)


def configure(options):
    """The command line's paths (programs, results folder) for the helpers below."""
    global _options
    _options = options
    Path(options.results).mkdir(parents=True, exist_ok=True)


def results():
    return Path(_options.results)


def screenshot_of_screen(name):
    """Keeps the whole X screen (window manager and all) as results()/name; best effort."""
    subprocess.run(["scrot", "-o", str(results() / name)], check=False)


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


# Every wait has this one limit: a wait ends as soon as its state holds, so only a failure ever reaches it,
# and a busy machine (two cores shared with other work) must never be what fails a step. A step may ask
# for longer; a shorter timeout is raised to this.
LIMIT = 180.0
_timeouts = 0


# The program's events log, once a desktop is made: its last lines join a timeout's report.
_events_log = None


def timed_out(what, seen):
    """The error of a wait that reached its limit: it says what was last seen and what the program logged
    last, and the screen at that moment is kept beside the other pictures."""
    global _timeouts
    _timeouts += 1
    picture = f"e2e-timeout-{_timeouts}.png"
    screenshot_of_screen(picture)
    shown = repr(seen)
    if len(shown) > 600:
        shown = shown[:600] + "..."
    logged = ""
    if _events_log is not None and _events_log.exists():
        logged = "".join(f"\n    events.log: {line[:200]}" for line in _events_log.read_text().splitlines()[-8:])
    return RuntimeError(f"timed out waiting for {what} (last seen: {shown}; the screen: {results() / picture})"
                        + logged)


def wait_for(predicate, what, timeout=LIMIT, seen=None):
    """Polls `predicate` until it answers something true, and answers that. At the limit it raises
    `timed_out` with `seen()` if given, else the predicate's last answer."""
    deadline = time.monotonic() + max(timeout, LIMIT)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise timed_out(what, seen() if seen else value)
        time.sleep(0.1)


def wait_until(produce, accept, what, timeout=LIMIT):
    """Waits until `accept` takes what `produce` answers, and answers that."""
    last = [None]

    def accepted():
        last[0] = produce()
        return last[0] if accept(last[0]) else None
    return wait_for(accepted, what, timeout, seen=lambda: last[0])


def holds(produce, accept, seconds):
    """Samples `produce` over `seconds`, for a state the user must keep seeing (never one that may only
    flash by): answers (True, the last sample) when `accept` took every sample, else (False, the first
    sample it refused)."""
    end = time.monotonic() + seconds
    while True:
        seen = produce()
        if not accept(seen):
            return False, seen
        if time.monotonic() >= end:
            return True, seen
        time.sleep(0.1)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(args, **kwargs):
    child = subprocess.Popen(args, **kwargs)
    children.append(child)
    return child


def x_window(action):
    return subprocess.run([_options.x_window, action], capture_output=True, text=True).stdout.strip()


def x_window_pointer(action, *numbers):
    subprocess.run([_options.x_window, action, *map(str, numbers)], check=True)


def geometry():
    fields = x_window("geometry").split()
    if len(fields) != 9:
        return None
    return {"screen": (int(fields[1]), int(fields[2])), "x": int(fields[4]), "y": int(fields[5]),
            "width": int(fields[6]), "height": int(fields[7]), "shown": fields[8] == "shown"}


def window_shown():
    """Whether the main window is shown; None while there is none."""
    shape = geometry()
    return shape["shown"] if shape else None


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        self.wheel_turns = 0

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"WebDriver {path}: {error.code} {error.read().decode(errors='replace')[:500]}") from None

    def open(self):
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {}}})
        self.session = value["sessionId"]

    def get(self, what):
        return self.call("GET", f"/session/{self.session}/{what}")

    def run_async(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args):
        """Calls a command through the page's invoke function: {"ok": True, "v": value} or {"ok": False, "e": error}."""
        return self.run_async("""const done = arguments[arguments.length - 1];
            window.__ZELQUIN_INTERNALS__.invoke(%s, %s)
              .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e }));"""
                              % (json.dumps(command), json.dumps(args)))

    def element(self, selector, using="css selector"):
        """The first element the selector finds (WebDriver's reference to it)."""
        found = self.call("POST", f"/session/{self.session}/element", {"using": using, "value": selector})
        return f"/session/{self.session}/element/" + next(iter(found.values()))

    def click(self, selector, using="css selector"):
        """Clicks the element as a person would (a real pointer press, so it counts as the user's gesture)."""
        self.call("POST", self.element(selector, using) + "/click", {})

    def wheel(self, selector, delta_y):
        """Turns the mouse wheel over the middle of the element by `delta_y` pixels (negative: up), as a person
        does: the page sees wheel events, and scrolls only where it can. WebKit's driver scrolls by a wheel
        input source once: each turn is a source of its own."""
        element = self.element(selector).rsplit("/", 1)[1]
        self.wheel_turns += 1
        self.call("POST", f"/session/{self.session}/actions", {"actions": [{
            "type": "wheel", "id": f"wheel-{self.wheel_turns}", "actions": [{
                "type": "scroll", "x": 0, "y": 0, "deltaX": 0, "deltaY": delta_y,
                "origin": {"element-6066-11e4-a52e-4f735466cecf": element}}]}]})

    def type(self, selector, text):
        """Empties the field and types the text into it key by key."""
        field = self.element(selector)
        self.call("POST", field + "/clear", {})
        self.call("POST", field + "/value", {"text": text})

    def screenshot(self, name):
        """Keeps the page's picture in the results folder under this name. The webview paints on the CPU, and
        then answers a screenshot only after its next paint: a dot in a corner, all but transparent, repaints
        with every frame while the picture is taken."""
        self.run_async("""const done = arguments[arguments.length - 1];
            const dot = document.createElement('div');
            dot.id = '__zelquinRepaint';
            dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
            document.documentElement.appendChild(dot);
            let odd = false;
            const step = () => {
              if (!dot.isConnected) return;
              odd = !odd;
              dot.style.background = odd ? 'rgba(0,0,0,0.004)' : 'rgba(0,0,0,0.008)';
              requestAnimationFrame(step);
            };
            step();
            done(null);""")
        try:
            picture = self.get("screenshot")
        finally:
            self.run_async("""document.getElementById('__zelquinRepaint')?.remove();
                arguments[arguments.length - 1](null);""")
        (results() / name).write_bytes(base64.b64decode(picture))


def attach_driver(inspector, what):
    """A WebKitWebDriver session on the program whose inspector listens on this port."""
    port = free_port()
    start(["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{inspector}"],
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = Driver(port)
    wait_for(lambda: _try(driver.open), what)
    return driver


def start_program(desktop):
    """Starts the program under test on its desktop (its profile kept from any earlier start) with the
    automation seam, and attaches a page driver to it."""
    inspector = free_port()
    desktop.program = start([_options.program, "--automation"],
                            env=dict(desktop.env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}"))
    wait_for(window_shown, "the main window")
    desktop.driver = attach_driver(inspector, "WebKitWebDriver")


def gdbus(*args):
    done = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("gdbus " + " ".join(args) + ": " + done.stderr.strip())
    return done.stdout


def tray_record(records):
    """The newest tray icon's record ("tray", the program's bus name, the icon's item), as the program may
    have been started again."""
    line = wait_for(lambda: next((l for l in reversed(records.read_text().splitlines()) if l.startswith("tray\t")),
                                 None), "the tray icon to register")
    return line.split("\t")


def tray_click(records, label):
    """Clicks the tray menu item with this label through the tray icon's exported menu (the newest icon's)."""
    _, sender, item = tray_record(records)
    path = item if item.startswith("/") else "/StatusNotifierItem"
    menu = re.search(r"objectpath '([^']+)'", gdbus("--dest", sender, "--object-path", path, "--method",
                                                     "org.freedesktop.DBus.Properties.Get",
                                                     "org.kde.StatusNotifierItem", "Menu")).group(1)
    layout = gdbus("--dest", sender, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "0",
                   "int32 -1", "@as []")
    found = re.search(r"\((\d+), \{[^}]*'label': <'" + re.escape(label) + "'>", layout)
    if not found:
        raise RuntimeError("no tray menu item " + label + " in " + layout)
    gdbus("--dest", sender, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event", found.group(1),
          "clicked", "<0>", "0")


def _try(action):
    try:
        action()
        return True
    except Exception:
        return False


def notifications(records):
    return [l for l in records.read_text().splitlines() if l.startswith("notify\t")]


class Desktop:
    """The program under test on its private desktop: its profile home, the desktop's records (tray,
    notifications), the links the system was asked to open, its environment, process and page driver."""

    def __init__(self, home, env, records, opened):
        self.home = home
        self.env = env
        self.records = records
        self.opened = opened
        self.program = None
        self.driver = None
        self.devserver = None
        self.bus = None

    def events_log(self):
        return self.home / "data" / "im.zelquin.desktop" / "profile-e2e" / "events.log"

    def tray_click(self, label):
        tray_click(self.records, label)

    def tray_title(self):
        """The newest tray icon's title, which carries the unread count."""
        _, sender, item = tray_record(self.records)
        path = item if item.startswith("/") else "/StatusNotifierItem"
        answer = gdbus("--dest", sender, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                       "org.kde.StatusNotifierItem", "Title")
        found = re.search(r"<'(.*)'>", answer)
        return found.group(1) if found else answer.strip()

    def tray_host(self, present):
        """Takes the desktop's tray watcher off the session bus or puts it back, and waits until the program
        has heard of it."""
        mark = "watcher\t" + ("back" if present else "gone")
        seen = self.records.read_text().splitlines().count(mark)
        self.bus.send_signal(signal.SIGUSR1)
        wait_for(lambda: self.records.read_text().splitlines().count(mark) > seen, "the tray watcher to " + mark[8:])
        owned = "(true,)" if present else "(false,)"
        wait_until(lambda: gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                 "--method", "org.freedesktop.DBus.NameHasOwner",
                                 "org.kde.StatusNotifierWatcher").strip(),
                   lambda answer: answer == owned, "the session bus to see the tray watcher " + mark[8:])
        self.heard_on_bus()

    def heard_on_bus(self):
        """Waits until the program has taken in what the session bus sent it so far: its connection answers a
        ping only after the messages queued before it, and a round trip through its main loop follows."""
        gdbus("--dest", tray_record(self.records)[1], "--object-path", "/", "--method", "org.freedesktop.DBus.Peer.Ping")
        self.round_trip()

    def round_trip(self):
        """A command through the program's main loop and back: whatever the program was handed before it
        has been handled when this answers."""
        answer = self.driver.invoke("zelquin_log_line", {"line": "e2e: round trip"})
        if answer != {"ok": True, "v": None}:
            raise RuntimeError(f"the round trip through the program failed ({answer})")

    def notifications(self):
        return notifications(self.records)

    def wait_painted(self, settle_ms=1000):
        """Lets the page paint its next frames (and settle) before a picture is taken."""
        self.driver.run_async("""const done = arguments[arguments.length - 1];
            requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, %d)));""" % settle_ms)

    def dom(self, body, *args):
        """Runs a script body in the page (its arguments as `args`) and answers what it returns."""
        return self.driver.run_async("const done = arguments[arguments.length - 1]; const args = arguments;"
                                     "Promise.resolve().then(() => { %s }).then(done, (e) => done('error: ' + e));"
                                     % body, *args)

    # The page's own session and IM client wrapper (installed under WebDriver as __zelquinAutomation).
    def page(self, expression):
        answer = self.driver.run_async("""const done = arguments[arguments.length - 1];
            const page = window.__zelquinAutomation;
            Promise.resolve().then(() => %s).then(
              (value) => done({ ok: true, value: value === undefined ? null : value }),
              (error) => done({ ok: false, error: (error && (error.errMsg || error.message)) || JSON.stringify(error) }));"""
                                      % expression)
        if not answer["ok"]:
            raise RuntimeError(f"{expression}: {answer['error']}")
        return answer["value"]

    def stored_accounts(self):
        kept = self.driver.run_async("""const done = arguments[arguments.length - 1];
            done([localStorage.getItem('zelquin.accounts'), localStorage.getItem('zelquin.accounts.active')]);""")
        return {"accounts": json.loads(kept[0]) if kept[0] else [], "activeUserID": kept[1] or ""}

    def signed_in_as(self, user_id):
        stored = self.stored_accounts()
        return stored if stored.get("activeUserID") == user_id and any(
            a.get("userID") == user_id and a.get("imToken") for a in stored.get("accounts", [])) else None

    def sign_in_by_qr(self, user_id, what):
        """Finds the phone page's pending login by the short code the page shows beside its QR code, and
        confirms it as this user."""
        def shown_code():
            try:
                return self.driver.run_async("""const done = arguments[arguments.length - 1];
                    const code = document.querySelector('[data-testid=qr-short-code]');
                    done(code ? code.textContent.trim() : null);""")
            except RuntimeError:  # the page is between documents
                return None
        def ticket():
            code = shown_code()
            return code and next((uuid for uuid in pending_logins() if short_code(uuid) == code), None)
        uuid = wait_for(ticket, f"the page's QR login ({what}) on the phone page", timeout=30)
        self.wait_painted(0)
        self.driver.screenshot(f"e2e-qr-{user_id}.png")
        confirm = urllib.request.Request(AUTH_URL + "/phone/confirm", method="POST",
                                         data=json.dumps({"uuid": uuid, "userID": user_id}).encode(),
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(confirm, timeout=15) as answer:
            check(json.load(answer) == {"confirmed": True}, f"the phone confirms the desktop login of {user_id}")

    def conversations(self):
        listed = self.page("page.client.getConversationListSplit({ offset: 0, count: 100 }).then((r) => r.data)")
        return {c["conversationID"]: c for c in listed}

    def texts(self, conversation_id):
        found = self.page("page.client.getAdvancedHistoryMessageList({ conversationID: %s, count: 50 }).then((r) => r.data)"
                          % json.dumps(conversation_id))
        return [m.get("textElem", {}).get("content") for m in found.get("messageList", [])]

    def session_user(self):
        return self.page("page.session.signedInUserID()")

    def settled_as(self, user_id):
        return self.session_user() == user_id and connected_users() == [user_id]

    def database_probe(self):
        """What a wait for the IM core reports when it times out: who the devserver has connected, and
        whether the page can still take a write transaction on the database's store (one left open by an
        earlier document would hold every later one)."""
        try:
            store = self.driver.run_async("""const done = arguments[arguments.length - 1];
                const opening = indexedDB.open('zelquin-db');
                opening.onerror = () => done('cannot open: ' + opening.error);
                opening.onsuccess = () => {
                  const database = opening.result;
                  const waited = setTimeout(() => done('a write transaction still waits after 5 s'), 5000);
                  const writing = database.transaction(['metadata'], 'readwrite');
                  writing.oncomplete = () => { clearTimeout(waited); database.close(); done('writable'); };
                  writing.objectStore('metadata').count();
                };""")
        except RuntimeError as error:
            store = f"no answer: {error}"
        return {"connected": connected_users(), "store": store}


# The devserver's IM side and phone page, on the fixed ports the page derives for 127.0.0.1.
def pending_logins():
    """The desktop logins the phone page lists, newest first."""
    try:
        with urllib.request.urlopen(AUTH_URL + "/phone", timeout=15) as answer:
            return re.findall(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", answer.read().decode())
    except OSError:
        return []


def pending_login():
    """The newest pending desktop login, or None."""
    return next(iter(pending_logins()), None)


def short_code(uuid):
    """The code a desktop shows beside the QR code of this login."""
    return re.sub(r"[^0-9a-zA-Z]", "", uuid)[:6].upper()


def control(path, body=None):
    request = urllib.request.Request(IM_API_URL + "/devserver/im/" + path,
                                     data=None if body is None else json.dumps(body).encode(),
                                     method="GET" if body is None else "POST",
                                     headers={"content-type": "application/json",
                                              "x-devserver-secret": CONTROL_SECRET})
    try:
        with urllib.request.urlopen(request, timeout=15) as answer:
            return json.load(answer)
    except urllib.error.HTTPError as error:
        raise RuntimeError(f"devserver control {path}: {error.code} {error.read().decode(errors='replace')}") from None


def connected_users():
    return sorted(c["userID"] for c in control("stats")["connections"])


def send_as(sender, receiver, text):
    """A second client of the devserver sends a text message (the IM server stores and pushes it)."""
    control("push", {"msg": {"sendID": sender, "recvID": receiver, "sessionType": 1, "contentType": 101,
                             "senderPlatformID": 1, "content": json.dumps({"content": text})}})


def stop_children():
    """Ends every child started here, newest first (the devserver with its process group)."""
    for child in reversed(children):
        if child.poll() is None:
            child.terminate()
        if child.args[0] == "npx":
            try:
                os.killpg(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                child.wait(timeout=15)
            except subprocess.TimeoutExpired:
                child.kill()


def private_desktop(home):
    """The test's own desktop: window manager, session bus services, the system's link handler (which
    records what it is asked to open), and an unlocked keyring. Answers the program's environment."""
    records = home / "desktop.log"
    records.write_text("")
    start(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = start([_options.desktop_bus, str(records)], stdout=subprocess.PIPE, text=True)
    check(bus.stdout.readline().strip() == "ready", "the test desktop owns the notification and tray names")

    opened = home / "opened.log"
    opener = home / "opener.sh"
    opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    opener.chmod(0o755)
    (home / "data" / "applications").mkdir(parents=True)
    (home / "data" / "applications" / "e2e-opener.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=e2e opener\nExec=" + str(opener) + " %u\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n")
    (home / "config").mkdir()
    (home / "config" / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"x-scheme-handler/{scheme}=e2e-opener.desktop\n"
                                              for scheme in ("http", "https", "mailto", "tel")))

    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"), ZELQUIN_PROFILE=" e2e ",
               XDG_CONFIG_HOME=str(home / "config"), XDG_RUNTIME_DIR=str(home / "run"))
    (home / "run").mkdir(mode=0o700)
    # The private session's Secret Service: a keyring of the test's own, unlocked, so the device identity
    # is kept there and nothing waits on a password prompt.
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"e2e-password", env=env,
                   stdout=subprocess.DEVNULL, check=True)
    desktop = Desktop(home, env, records, opened)
    desktop.bus = bus
    global _events_log
    _events_log = desktop.events_log()
    return desktop


def start_devserver(desktop, log_name="e2e-devserver.log"):
    # In a process group of its own: npx starts the server as a grandchild, which must end with the test.
    # Its output is kept beside the screenshots.
    log = results() / log_name
    output = open(log, "w")
    desktop.devserver = start(["npx", "tsx", "devserver/src/main.ts", "--port", "0", "--derived-ports"], cwd=WEB,
                              stdout=output, stderr=subprocess.STDOUT,
                              env={**desktop.env, "ZELQUIN_DEVSERVER_SECRET": CONTROL_SECRET},
                              start_new_session=True)
    wait_for(lambda: "devserver listening on" in log.read_text(), "the devserver", timeout=60)
