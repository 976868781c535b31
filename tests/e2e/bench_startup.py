#!/usr/bin/env python3
"""Start-up benchmark (`make bench-startup`; it prints figures and checks nothing): starts the real
program N times under Xvfb against the devserver, with a fresh profile and with a signed-in one, beside a
bare WebKitGTK window that loads an empty page from the same scheme (the floor the webview itself sets),
interleaved so that both meet the same load. It prints medians and spread of

  launch -> window shown (the X server's view) -> first paint of the page -> QR code / chat screen shown,

the moments the page logs once each ("startup: <moment> <Unix ms>", on its monotonic clock), and the
proportional set size (PSS, /proc/PID/smaps_rollup) of every process of the program at the sign-in screen,
after signing in, and after 10,000 messages in 200 conversations have arrived from the devserver (once the
program is quiet, and again after some seconds idle, when the engines' collectors have run).

To judge a change on a busy machine, keep the program built before it and pass it as --compare: both
start in every run, alternately first, and the paired difference and CPU time print beside each other.
The libraries' share of PSS moves with what other programs on the machine map (by tens of MB under load);
the anonymous memory printed beside it does not. --heap-snapshots names what the page and the database
worker hold at the sign-in screen and after the sync (heap snapshots through the inspector, and each process's smaps, in the
results folder).

The devserver listens on fixed ports; on a shared machine run it in a private network namespace:
  unshare -n sh -c 'ip link set lo up && make bench-startup'
Run under xvfb-run and dbus-run-session (see the Makefile)."""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

import harness
from harness import (AUTH_URL, attach_driver, free_port, pending_login, private_desktop, start,
                     start_devserver, wait_for)

parser = argparse.ArgumentParser()
parser.add_argument("--program", required=True)
parser.add_argument("--bare-webview", required=True)
parser.add_argument("--desktop-bus", required=True)
parser.add_argument("--x-window", required=True)
parser.add_argument("--results", required=True)
parser.add_argument("--runs", type=int, default=5)
parser.add_argument("--messages", type=int, default=10_000)
parser.add_argument("--conversations", type=int, default=200)
parser.add_argument("--idle", type=float, default=15.0,
                    help="seconds idle after the sync before memory is read again")
parser.add_argument("--compare", metavar="PROGRAM",
                    help="another build of the program (say, the one before a change), started after the program "
                         "in every run with the same profiles and the same load; its figures print beside")
parser.add_argument("--synced-starts", type=int, default=0, metavar="N",
                    help="after the sync, N more signed-in starts (of each build) with the synced conversations")
parser.add_argument("--breakdown", action="store_true",
                    help="also print where each process's PSS goes at the sign-in screen, beside the floor's")
parser.add_argument("--syncs", type=int, default=1,
                    help="syncs of the messages (each build with --compare, alternately first): memory after a "
                         "sync varies with the collectors, so an A/B of it wants several")
parser.add_argument("--heap-snapshots", action="store_true",
                    help="at the sign-in screen, and after each sync and its idle time, take heap snapshots of "
                         "the page and its workers through the inspector (a full collection each, which moves the "
                         "later figures; saved in the results folder) and read memory once more")
options = parser.parse_args()
harness.configure(options)

USER = "1002"
MB = 1024.0


def descendants(root_pid):
    """The process and every process below it, by the parent links in /proc."""
    parents = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(stat.parent.name))
        except (OSError, IndexError, ValueError):
            pass
    found, queue = [], [root_pid]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(parents.get(pid, []))
    return found


def process_name(pid):
    name = Path(f"/proc/{pid}/comm").read_text().strip()
    return {"WebKitWebProces": "web", "WebKitNetworkP": "network", "WebKitNetworkPr": "network"}.get(name, name)


def proc_files(root_pid, file):
    """(role, text of /proc/PID/<file>) for each process of the tree still there; the program's own
    process is "main"."""
    for pid in descendants(root_pid):
        try:
            yield ("main" if pid == root_pid else process_name(pid)), Path(f"/proc/{pid}/{file}").read_text()
        except OSError:
            continue


def pss_by_process(root_pid):
    """PSS in MB of each process of the tree, by role; "anonymous" is the tree's anonymous memory, which
    (unlike the libraries' share of PSS) does not move with what other programs on the machine map."""
    sizes, anonymous = {}, 0.0
    for name, rollup in proc_files(root_pid, "smaps_rollup"):
        fields = {line.split()[0]: int(line.split()[1]) for line in rollup.splitlines()[1:] if line.strip()}
        sizes[name] = sizes.get(name, 0.0) + fields["Pss:"] / MB
        anonymous += fields.get("Anonymous:", 0) / MB
    sizes["total"] = sum(sizes.values())
    sizes["anonymous"] = anonymous
    return sizes


def mapping_kind(name):
    """The kind of memory a mapping of /proc/PID/smaps holds, by its name."""
    if name in ("", "[heap]", "[stack]") or name.startswith("[anon"):
        return "anonymous (heaps, JS, images)"
    if name.startswith("/memfd:") or name.startswith("/dev/shm") or name.startswith("/SYSV"):
        return "shared memory (tiles, buffers)"
    if name.startswith("/dev/dri") or "drm" in name:
        return "GPU buffers"
    if ".so" in name:
        return "library " + Path(name.split(" ")[0]).name.split(".so")[0]
    if name.startswith("/"):
        return "other files (fonts, caches)"
    return name


def pss_breakdown(root_pid):
    """PSS in MB by mapping kind, per process role; libraries below 2 MB fold into one line."""
    result = {}
    for role, text in proc_files(root_pid, "smaps"):
        kinds, kind = result.setdefault(role, {}), None
        for line in text.splitlines():
            head = line.split()
            if head and not head[0].endswith(":"):
                kind = mapping_kind(" ".join(head[5:]))
            elif head and head[0] == "Pss:":
                kinds[kind] = kinds.get(kind, 0.0) + int(head[1]) / MB
    for kinds in result.values():
        small = [k for k, v in kinds.items() if k.startswith("library ") and v < 2]
        kinds["libraries below 2 MB each"] = sum(kinds.pop(k) for k in small)
    return result


def print_breakdown(title, program, floor):
    print(f"\nWhere PSS goes {title}, MB (program beside the floor at its empty page):")
    for role in sorted(set(program) | set(floor)):
        mine, base = program.get(role, {}), floor.get(role, {})
        kinds = sorted(set(mine) | set(base), key=lambda k: -max(mine.get(k, 0), base.get(k, 0)))
        for kind in kinds:
            if max(mine.get(kind, 0), base.get(kind, 0)) >= 0.5:
                print(f"  {role:8} {kind:44} {mine.get(kind, 0):7.1f} {base.get(kind, 0):7.1f}")


def cpu_ticks(root_pid):
    total = 0
    for pid in descendants(root_pid):
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def settle(root_pid, quiet_ticks=3, window=0.5, longest=20.0):
    """Waits until the whole tree is (nearly) idle for a moment, so memory is read after the work it did."""
    deadline = time.monotonic() + longest
    before = cpu_ticks(root_pid)
    while time.monotonic() < deadline:
        time.sleep(window)
        now = cpu_ticks(root_pid)
        if now - before <= quiet_ticks:
            return
        before = now


def stop(process, quit_by_tray, desktop):
    """Ends a started program and waits until its WebKit processes have gone too."""
    tree = descendants(process.pid)
    if quit_by_tray:
        try:
            desktop.tray_click("退出")
            process.wait(timeout=20)
        except Exception:
            pass
    if process.poll() is None:
        process.terminate()
        process.wait(timeout=20)
    for pid in tree:
        try:
            wait_for(lambda: not Path(f"/proc/{pid}").exists(), "the WebKit processes to end", timeout=10)
        except RuntimeError:
            subprocess.run(["kill", "-9", str(pid)], check=False)


class Launch:
    """One start of a program: the watcher of its window, its launch moment and process."""

    def __init__(self, args, env, stdout=subprocess.DEVNULL):
        self.watcher = subprocess.Popen([options.x_window, "await-shown"], stdout=subprocess.PIPE, text=True)
        time.sleep(0.05)  # the watcher is connected before the program starts
        self.launched = time.time() * 1000
        self.process = start(args, env=env, stdout=stdout, text=True)

    def shown(self):
        line = self.watcher.stdout.readline().strip()
        self.watcher.wait()
        return float(line) - self.launched if line else None


def page_moments(events, launched, kind="startup:"):
    """The page's start-up moments in this log ("<kind> <name> <Unix ms>"), in ms after launch; the kind
    "startup-step:" gives the steps between them."""
    found = {}
    if events.exists():
        for line in events.read_text().splitlines():
            parts = line.split()
            if len(parts) == 4 and parts[1] == kind:
                found.setdefault(parts[2], float(parts[3]) - launched)
    return found


def wait_moment(events, launch, moment, timeout=60.0):
    return wait_for(lambda: page_moments(events, launch.launched).get(moment), f"the page's {moment}",
                    timeout=timeout)


def run_floor(home):
    data = Path(tempfile.mkdtemp(prefix="floor-", dir=home))
    launch = Launch([options.bare_webview, str(data)], None, stdout=subprocess.PIPE)
    painted = float(launch.process.stdout.readline().split()[1]) - launch.launched
    shown = launch.shown()
    settle(launch.process.pid)
    memory = pss_by_process(launch.process.pid)
    breakdown = pss_breakdown(launch.process.pid) if options.breakdown else None
    stop(launch.process, False, None)
    shutil.rmtree(data, ignore_errors=True)
    return {"shown": shown, "first-paint": painted, "memory": memory, "breakdown": breakdown}


def use_profile(desktop, template):
    profile = desktop.events_log().parent
    shutil.rmtree(profile, ignore_errors=True)
    shutil.copytree(template, profile)
    desktop.records.write_text("")  # the tray registers afresh with every start


def chat_shown(desktop):
    return "startup: chat-shown" in (desktop.events_log().read_text() if desktop.events_log().exists() else "")


def confirm_qr(desktop, user_id):
    """The phone confirms the page's QR code (and any code an earlier start left pending) as this user
    until the chat screen shows: a sign-in that fails brings a new code. Answers how many it confirmed."""
    wait_for(pending_login, "the QR login to reach the devserver", timeout=30)
    confirmed = 0
    deadline = time.monotonic() + 120
    while not chat_shown(desktop):
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for the chat screen after signing in")
        uuid = pending_login()
        if uuid:
            request = urllib.request.Request(AUTH_URL + "/phone/confirm", method="POST",
                                             data=json.dumps({"uuid": uuid, "userID": user_id}).encode(),
                                             headers={"content-type": "application/json"})
            urllib.request.urlopen(request, timeout=15).read()
            confirmed += 1
        time.sleep(0.2)
    return confirmed


def cpu_ms(root_pid):
    return cpu_ticks(root_pid) * 1000.0 / os.sysconf("SC_CLK_TCK")


def page_part(first_paint, screen):
    """The page's own part of a start, from its first paint to the first screen: the process and webview
    start-up, where most of a busy machine's noise lands, left out."""
    return screen - first_paint if first_paint is not None and screen is not None else None


def run_fresh(desktop, template, program=None):
    """A first start: the QR code, then signing in by it."""
    use_profile(desktop, template)
    inspector = free_port()
    env = dict(desktop.env, WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{inspector}") if options.heap_snapshots \
        else desktop.env
    launch = Launch([program or options.program], env)
    qr = wait_moment(desktop.events_log(), launch, "qr-shown")
    cpu = cpu_ms(launch.process.pid)  # what all its processes spent until then, which the load barely skews
    shown = launch.shown()
    settle(launch.process.pid)
    at_sign_in = pss_by_process(launch.process.pid)
    breakdown = pss_breakdown(launch.process.pid) if options.breakdown else None
    if options.heap_snapshots:  # what the sign-in screen's page holds (the full collection moves later figures)
        for heap in inspect(inspector, "snapshot", str(harness.results() / "heap-sign-in")):
            print_heap(heap)
    confirmations = confirm_qr(desktop, USER)
    settle(launch.process.pid)
    signed_in = pss_by_process(launch.process.pid)
    moments = page_moments(desktop.events_log(), launch.launched)
    steps = page_moments(desktop.events_log(), launch.launched, "startup-step:")
    stop(launch.process, True, desktop)
    return {"shown": shown, "first-paint": moments.get("first-paint"), "qr-shown": qr, "cpu-qr": cpu,
            "steps": dict(steps, shown=shown, **{k: v for k, v in moments.items() if k != "chat-shown"}),
            "paint-to-qr": page_part(moments.get("first-paint"), qr),
            "memory-sign-in": at_sign_in, "memory-signed-in": signed_in,
            "confirmations": confirmations, "breakdown": breakdown}


def run_signed_in(desktop, template, program=None):
    """A start with an account kept: the chat screen (or the sign-in screen, when restoring it failed)."""
    use_profile(desktop, template)
    launch = Launch([program or options.program], desktop.env)
    events = desktop.events_log()
    wait_for(lambda: {"chat-shown", "qr-shown"} & set(page_moments(events, launch.launched)),
             "the chat screen or the sign-in screen", timeout=90)
    chat = page_moments(events, launch.launched).get("chat-shown")
    cpu = cpu_ms(launch.process.pid)
    shown = launch.shown()
    moments = page_moments(desktop.events_log(), launch.launched)
    settle(launch.process.pid)
    memory = pss_by_process(launch.process.pid)
    stop(launch.process, True, desktop)
    steps = page_moments(events, launch.launched, "startup-step:")
    return {"shown": shown, "first-paint": moments.get("first-paint"), "chat-shown": chat, "cpu-chat": cpu,
            "memory": memory, "steps": dict(steps, shown=shown, **moments),
            "paint-to-chat": page_part(moments.get("first-paint"), chat)}


def make_templates(desktop, home):
    """The fresh profile holds only the devserver's address (as after the user entered it); the signed-in
    one adds an account signed in by QR and its synced data."""
    inspector = free_port()
    program = start([options.program, "--automation"],
                    env=dict(desktop.env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}"))
    driver = attach_driver(inspector, "WebKitWebDriver")
    driver.run_async("""const done = arguments[arguments.length - 1];
        localStorage.setItem('zelquin.serverConfig', JSON.stringify({ serverIP: '127.0.0.1',
          authUrl: 'http://127.0.0.1:10008', imApiUrl: 'http://127.0.0.1:10002', imWsUrl: 'ws://127.0.0.1:10001',
          logLevel: 5, version: 4 }));
        done(true);""")
    stop(program, True, desktop)
    profile = desktop.events_log().parent
    fresh = home / "template-fresh"
    # Only the page's local storage stays: no cached core, no database, no device identity, no log.
    shutil.copytree(profile, fresh, ignore=lambda folder, names: [
        n for n in names if n.lower() in ("cachestorage", "indexeddb", "cache", "e2ee", "events.log")])

    use_profile(desktop, fresh)
    launch = Launch([options.program], desktop.env)
    wait_moment(desktop.events_log(), launch, "qr-shown")
    launch.shown()
    confirm_qr(desktop, USER)
    settle(launch.process.pid)
    stop(launch.process, True, desktop)
    signed = home / "template-signed-in"
    shutil.copytree(profile, signed, ignore=lambda folder, names: [n for n in names if n == "events.log"])
    return fresh, signed


def push_messages(count, conversations):
    """Messages from `conversations` other users to the signed-in one, as their clients would send them."""
    connection = http.client.HTTPConnection("127.0.0.1", 10002, timeout=30)
    for n in range(count):
        sender = str(20000 + n % conversations)
        body = {"msg": {"sendID": sender, "recvID": USER, "sessionType": 1, "contentType": 101,
                        "senderPlatformID": 1, "content": json.dumps({"content": f"message {n} from {sender}"})}}
        connection.request("POST", "/devserver/im/push", json.dumps(body), {"content-type": "application/json",
                                                                       "x-devserver-secret": harness.CONTROL_SECRET})
        connection.getresponse().read()


def inspect(port, *args):
    """tests/e2e/heap_snapshot.mjs against the program's HTTP inspector server: its JSON lines."""
    done = subprocess.run(["node", "--experimental-websocket", "--no-warnings",
                           str(Path(__file__).parent / "heap_snapshot.mjs"), f"127.0.0.1:{port}", *args],
                          capture_output=True, text=True, timeout=300)
    found = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    if not found:
        raise RuntimeError(f"the inspector answered nothing: {done.stderr.strip()[-300:]}")
    return found


def print_heap(heap):
    if "error" in heap:
        print(f"  {heap['kind']} heap: {heap['error']}")
        return
    print(f"  {heap['kind']} heap: {heap['bytes'] / MB / MB:.1f} MB in {heap['cells']} cells: " + ", ".join(
        f"{name} {count} / {size / MB / MB:.1f}" for name, (count, size) in heap["largest"][:10]), flush=True)


def run_sync(desktop, template, program=None, tag="program"):
    """The messages wait on the server while the program is closed, as for a device that was away; then a
    signed-in start syncs them. Memory once the page has stored them; with --heap-snapshots the page is
    reached through the HTTP inspector server instead of WebDriver (a process has one or the other)."""
    use_profile(desktop, template)
    push_messages(options.messages, options.conversations)
    inspector = free_port()
    variable = "WEBKIT_INSPECTOR_HTTP_SERVER" if options.heap_snapshots else "WEBKIT_INSPECTOR_SERVER"
    launch = Launch([program or options.program, "--automation"],
                    dict(desktop.env, **{variable: f"127.0.0.1:{inspector}"}))
    began = time.monotonic()
    events = desktop.events_log()
    wait_for(lambda: {"chat-shown", "qr-shown"} & set(page_moments(events, launch.launched)),
             "the chat screen or the sign-in screen", timeout=90)
    if "chat-shown" not in page_moments(events, launch.launched):
        confirm_qr(desktop, USER)  # restoring the account failed: sign in again
    launch.shown()
    if options.heap_snapshots:
        def page(expression):
            answer = inspect(inspector, "evaluate", expression)[0]
            if "error" in answer:
                raise RuntimeError(answer["error"])
            return answer["value"]
    else:
        desktop.driver = attach_driver(inspector, "WebKitWebDriver")
        page = desktop.page

    def unread():
        try:
            return page("page.client.getTotalUnreadMsgCount().then((r) => r.data)")
        except RuntimeError:  # a database call that timed out while the worker catches up
            return 0
    stored = harness.wait_until(unread, lambda n: n >= options.messages, "the messages in the page's database",
                                timeout=600)
    took = time.monotonic() - began
    settle(launch.process.pid, longest=30)
    memory = pss_by_process(launch.process.pid)
    # What the engines keep once their collectors have run (a burst of garbage is freed over seconds).
    idle_from = cpu_ms(launch.process.pid)
    time.sleep(options.idle)
    idle = pss_by_process(launch.process.pid)
    idle_cpu = cpu_ms(launch.process.pid) - idle_from  # what the quiet program spends: timers, memory checks
    breakdown = pss_breakdown(launch.process.pid) if options.breakdown else None
    # One page large enough for every conversation pushed, so the line counts them all.
    listed = page(f"page.client.getConversationListSplit({{ offset: 0, count: {options.conversations + 1} }})"
                  ".then((r) => r.data.length)")
    heaps, collected = None, None
    if options.heap_snapshots:
        def save_smaps(moment):
            for role, text in proc_files(launch.process.pid, "smaps"):
                (harness.results() / f"smaps-{tag}-{role}-{moment}.txt").write_text(text)
        save_smaps("idle")
        heaps = inspect(inspector, "snapshot", str(harness.results() / f"heap-{tag}"))
        settle(launch.process.pid)
        collected = pss_by_process(launch.process.pid)
        save_smaps("collected")
    stop(launch.process, True, desktop)
    if options.synced_starts > 0:
        shutil.rmtree(home / "template-synced", ignore_errors=True)
        shutil.copytree(desktop.events_log().parent, home / "template-synced",
                        ignore=lambda folder, names: [n for n in names if n == "events.log"])
    return {"memory": memory, "idle": idle, "idle-cpu": idle_cpu, "unread": stored, "conversations": listed,
            "seconds": took, "breakdown": breakdown, "heaps": heaps, "collected": collected}


# ---- the report ----

FROM_LAUNCH = ("shown", "first-paint", "qr-shown", "chat-shown")


def report_compare(floors, runs, compared):
    """The program beside the other build, moment by moment: medians, each one's ratio to the floor's
    first paint of the same run, and the program's median difference to it within each run (negative:
    the program is faster)."""
    print(f"\nThe program beside {options.compare} ({len(floors)} runs, interleaved; ms after launch, "
          "CPU ms of all its processes):")
    print(f"{'moment':44} {'program':>8} {'compared':>9} {'paired diff':>12} {'ratios to floor paint':>22}")
    paint = [f["first-paint"] for f in floors]
    for kind, key in (("fresh", "shown"), ("fresh", "first-paint"), ("fresh", "qr-shown"), ("fresh", "paint-to-qr"),
                      ("fresh", "cpu-qr"), ("signed", "shown"), ("signed", "first-paint"), ("signed", "chat-shown"),
                      ("signed", "paint-to-chat"), ("signed", "cpu-chat")):
        pairs = [(a[key], b[key], p) for a, b, p in zip(runs[kind], compared[kind], paint)
                 if a.get(key) is not None and b.get(key) is not None]
        if not pairs:
            continue
        mine, theirs = statistics.median(a for a, _, _ in pairs), statistics.median(b for _, b, _ in pairs)
        diff = statistics.median(a - b for a, b, _ in pairs)
        ratios = (f"{statistics.median(a / p for a, _, p in pairs):5.2f}x / "
                  f"{statistics.median(b / p for _, b, p in pairs):5.2f}x") if key in FROM_LAUNCH else ""
        print(f"{kind + ': ' + key:44} {mine:8.0f} {theirs:9.0f} {diff:+12.0f} {ratios:>22}")
    print(f"{'PSS of all processes, MB':44} {'program':>8} {'compared':>9} {'paired diff':>12}")
    for kind, key in (("fresh", "memory-sign-in"), ("fresh", "memory-signed-in"), ("signed", "memory"),
                      ("sync", "memory"), ("sync", "idle"), ("sync", "collected")):
        for figure in ("total", "anonymous"):
            pairs = [(a[key][figure], b[key][figure]) for a, b in zip(runs.get(kind, []), compared.get(kind, []))
                     if a.get(key) and b.get(key)]
            if not pairs:
                continue
            label = f"{kind}: {key}" + (" (anonymous only)" if figure == "anonymous" else "")
            print(f"{label:44} {statistics.median(a for a, _ in pairs):8.1f} "
                  f"{statistics.median(b for _, b in pairs):9.1f} {statistics.median(a - b for a, b in pairs):+12.1f}")


def report_steps(title, runs):
    """Where the time of a start went: each step's median in ms after launch, in the order reached, and
    the time since the step before it."""
    names = {name for run in runs for name in run.get("steps", {})}
    medians = {name: statistics.median(r["steps"][name] for r in runs if r["steps"].get(name) is not None)
               for name in names if any(r["steps"].get(name) is not None for r in runs)}
    print(f"\nSteps of the {title} (median ms after launch, and since the step before):")
    before = 0.0
    for name, at in sorted(medians.items(), key=lambda item: item[1]):
        print(f"  {name:24} {at:7.0f} {at - before:+7.0f}")
        before = at


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a", None
    middle = statistics.median(values)
    return f"{middle:7.0f} [{min(values):.0f}-{max(values):.0f}]", middle


def ratio(value, floor):
    return f"{value / floor:5.2f}x" if value is not None and floor else "  n/a"


def report(floors, fresh, signed, synced):
    print(f"\nMachine load (1/5/15 min) at the end: {' / '.join(f'{v:.1f}' for v in os.getloadavg())} "
          f"on {os.cpu_count()} cores")
    print(f"\nStart-up, {len(fresh)} runs each: median [min-max] in ms after launch; the floor is a bare "
          "WebKitGTK window with an empty page from the same scheme, in the same run.")
    print(f"{'moment':44} {'program':>20} {'floor':>20} {'ratio':>7}")
    floor_shown = spread([f["shown"] for f in floors])
    floor_paint = spread([f["first-paint"] for f in floors])
    floor_after_map = spread([f["first-paint"] - f["shown"] for f in floors if f["shown"] is not None])
    rows = []
    for label, runs in (("fresh profile", fresh), ("signed in", signed)):
        shown = spread([r["shown"] for r in runs])
        paint = spread([r["first-paint"] for r in runs])
        after_map = spread([r["first-paint"] - r["shown"] for r in runs
                            if r["first-paint"] is not None and r["shown"] is not None])
        target_key, target_label = ("qr-shown", "QR code shown") if label == "fresh profile" else (
            "chat-shown", "chat screen shown")
        target = spread([r[target_key] for r in runs])
        rows += [(f"{label}: window shown", shown, floor_shown),
                 (f"{label}: first paint", paint, floor_paint),
                 (f"{label}: first paint after window shown", after_map, floor_after_map),
                 (f"{label}: {target_label}", target, floor_paint)]
    for label, (text, value), (floor_text, floor_value) in rows:
        print(f"{label:44} {text:>20} {floor_text:>20} {ratio(value, floor_value):>7}")

    print("\nMemory: PSS in MB, median over the runs (main = the program's own process).")
    print(f"{'state':32} {'main':>7} {'web':>7} {'network':>8} {'total':>7}   floor main/total  ratio  (anonymous)")
    floor_main = statistics.median(f["memory"].get("main", 0) for f in floors)
    floor_total = statistics.median(f["memory"]["total"] for f in floors)
    states = [("sign-in screen", [r["memory-sign-in"] for r in fresh]),
              ("after signing in", [r["memory-signed-in"] for r in fresh]),
              ("signed-in start", [r["memory"] for r in signed])]
    if synced:
        states.append((f"after {synced[0]['unread']} messages", [s["memory"] for s in synced]))
        states.append((f"  and {options.idle:.0f} s idle", [s["idle"] for s in synced]))
        if synced[0]["collected"]:
            states.append(("  and a full collection", [s["collected"] for s in synced]))
    for label, samples in states:
        med = {key: statistics.median(s.get(key, 0) for s in samples)
               for key in ("main", "web", "network", "total", "anonymous")}
        print(f"{label:32} {med['main']:7.1f} {med['web']:7.1f} {med['network']:8.1f} {med['total']:7.1f}   "
              f"{floor_main:6.1f} / {floor_total:6.1f}  {med['total'] / floor_total:5.2f}x  ({med['anonymous']:.1f})")
    if synced:
        print(f"(synced {len(synced)} times: {synced[0]['unread']} unread in {synced[0]['conversations']} "
              f"conversations, {statistics.median(s['seconds'] for s in synced):.0f} s from launch, pushed while "
              "the program was closed)")

    qr_ms = spread([r["qr-shown"] for r in fresh])[1]
    chat_ms = spread([r["chat-shown"] for r in signed])[1]
    after_map_ms = max(v for v in (spread([r["first-paint"] - r["shown"] for r in runs
                                           if r["first-paint"] is not None and r["shown"] is not None])[1]
                                   for runs in (fresh, signed)) if v is not None)
    sign_in_total = statistics.median(r["memory-sign-in"]["total"] for r in fresh)
    main_over_floor = statistics.median(r["memory-sign-in"].get("main", 0) for r in fresh) - floor_main
    print("\nTargets (for an idle machine; under load read the ratios):")
    targets = [
        ("first paint <= 300 ms after the window shows", after_map_ms, 300),
        ("QR code <= 1000 ms after launch", qr_ms, 1000),
        ("chat screen <= 1000 ms after launch", chat_ms, 1000),
        ("QR code <= 1.5x the floor's first paint", qr_ms and qr_ms / floor_paint[1], 1.5),
        ("chat screen <= 1.5x the floor's first paint", chat_ms and chat_ms / floor_paint[1], 1.5),
        ("PSS at the sign-in screen <= 200 MB", sign_in_total, 200),
        ("the program's own process <= 40 MB above the floor's", main_over_floor, 40),
    ]
    if synced:
        targets.append((f"PSS after {synced[0]['unread']} messages <= 250 MB",
                        statistics.median(s["memory"]["total"] for s in synced), 250))
        targets.append((f"PSS after {synced[0]['unread']} messages and {options.idle:.0f} s idle <= 250 MB",
                        statistics.median(s["idle"]["total"] for s in synced), 250))
    for label, value, limit in targets:
        if value is None:
            print(f"  n/a    {label}")
        else:
            print(f"  {'met   ' if value <= limit else 'missed'} {label}: {value:.2f}")
    if options.breakdown:
        print_breakdown("at the sign-in screen", fresh[-1]["breakdown"], floors[-1]["breakdown"])
        if synced:
            print_breakdown(f"after {synced[0]['unread']} messages and {options.idle:.0f} s idle", synced[-1]["breakdown"],
                            floors[-1]["breakdown"])
    failed = sum(1 for r in signed if r["chat-shown"] is None)
    if failed:
        print(f"\n{failed} of {len(signed)} signed-in starts failed to restore the account (the sign-in screen "
              "showed instead); see the events log in the results folder.")


def turns(n):
    """The builds of run `n`: the program (0) alone, or beside the other build (1) with the other build first
    in every other run, so neither always meets what the other left."""
    return ((0, 1) if n % 2 == 0 else (1, 0)) if options.compare else (0,)


home = Path(tempfile.mkdtemp(prefix="zelquin-bench-"))
desktop = None
try:
    desktop = private_desktop(home)
    start_devserver(desktop, "bench-startup-devserver.log")
    fresh_template, signed_template = make_templates(desktop, home)
    floors, fresh, signed = [], [], []
    compared = {"fresh": [], "signed": []}
    for n in range(options.runs):
        floors.append(run_floor(home))
        for which in turns(n):
            if which == 0:
                fresh.append(run_fresh(desktop, fresh_template))
                signed.append(run_signed_in(desktop, signed_template))
            else:
                compared["fresh"].append(run_fresh(desktop, fresh_template, options.compare))
                compared["signed"].append(run_signed_in(desktop, signed_template, options.compare))
        print(f"run {n + 1}/{options.runs}: floor paint {floors[-1]['first-paint']:.0f} ms, "
              f"QR {fresh[-1]['qr-shown']:.0f} ms (signed in at QR code {fresh[-1]['confirmations']}), "
              f"chat {signed[-1]['chat-shown'] or 0:.0f} ms (0: restoring the account failed); "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
    synced = []
    for n in range(options.syncs if options.messages > 0 else 0):
        for which in turns(n):
            try:
                done = run_sync(desktop, signed_template, *((None, f"program-{n}") if which == 0 else
                                                            (options.compare, f"compared-{n}")))
            except RuntimeError as failure:  # the start-up figures above still stand
                print(f"the sync of {options.messages} messages did not finish: {failure}")
                continue
            (synced if which == 0 else compared.setdefault("sync", [])).append(done)
            print(f"sync {n + 1}/{options.syncs} of {'the program' if which == 0 else options.compare}: PSS "
                  f"{done['memory']['total']:.1f} MB, {done['idle']['total']:.1f} after {options.idle:.0f} s idle"
                  f" (anonymous {done['memory']['anonymous']:.1f} / {done['idle']['anonymous']:.1f}; "
                  f"{done['idle-cpu']:.0f} CPU ms while idle)"
                  + (f", {done['collected']['total']:.1f} after a full collection" if done["collected"] else ""),
                  flush=True)
            for heap in done["heaps"] or []:
                print_heap(heap)
    report(floors, fresh, signed, synced or None)
    if synced and options.synced_starts > 0:
        starts = ([], [])
        for n in range(options.synced_starts):
            for which in turns(n):
                starts[which].append(run_signed_in(desktop, home / "template-synced",
                                                   options.compare if which else None))
        report_steps(f"signed-in start with {synced[-1]['conversations']} conversations", starts[0])
        if options.compare:
            report_steps(f"signed-in start with {synced[-1]['conversations']} conversations of {options.compare}",
                         starts[1])
    report_steps("fresh start (up to the QR code)", [dict(r, steps={k: v for k, v in r["steps"].items()
                                                                     if v <= r["qr-shown"]}) for r in fresh])
    report_steps("signed-in start", signed)
    if options.compare:
        report_steps(f"signed-in start of {options.compare}", compared["signed"])
        report_compare(floors, {"fresh": fresh, "signed": signed, "sync": synced}, compared)
except Exception:
    harness.screenshot_of_screen("bench-startup-failed.png")
    raise
finally:
    if desktop is not None and desktop.events_log().exists():
        shutil.copy(desktop.events_log(), harness.results() / "bench-startup-events.log")
    harness.stop_children()
    shutil.rmtree(home, ignore_errors=True)
