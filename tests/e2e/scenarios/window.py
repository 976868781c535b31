"""The window and what the shell gives the page: size and placement, the page served from the asset table,
the IPC round trip and the permission grant, the frameless title bar (drag, resize, maximise), the unread
badge, close-to-tray with its one notice, links handed to the system and the page's notifications."""
from harness import (check, geometry, results, screenshot_of_screen, wait_for, wait_until, window_shown,
                     x_window, x_window_pointer)


def window_seen():
    """What the desktop shows of the window: its geometry, its state and whether a client holds the pointer."""
    return {"geometry": geometry(), "state": x_window("state"), "pointer": x_window("grab")}


def run(desktop):
    driver = desktop.driver

    # The window: title, inner size, centred on the screen.
    shape = geometry()
    check((shape["width"], shape["height"]) == (1024, 726), f"inner size 1024x726 (got {shape['width']}x{shape['height']})")
    screen_w, screen_h = shape["screen"]
    check(abs(shape["x"] - (screen_w - 1024) // 2) <= 1 and abs(shape["y"] - (screen_h - 726) // 2) <= 1,
          f"window centred (at {shape['x']},{shape['y']} on {screen_w}x{screen_h})")
    check(driver.get("title") == "Zelquin", "document title Zelquin")

    # The page comes from the asset table at the fixed origin.
    check(driver.get("url").startswith("zelquin://localhost/"), "page served from zelquin://localhost")
    served = driver.run_async("""const done = arguments[arguments.length - 1];
        Promise.all(['/index.html', '/chat', '/no/such/asset.js'].map((p) => fetch(p).then((r) =>
          r.text().then((t) => [r.status, r.headers.get('content-type'), t.length]))))
        .then(done, (e) => done(String(e)));""")
    check(isinstance(served, list) and all(s[0] == 200 for s in served), f"assets answer 200 ({served})")
    check(isinstance(served, list) and [s[1] for s in served] == ["text/html", "text/html", "text/html"],
          "start document and fallbacks typed text/html")

    # A page-to-native round trip through the real IPC.
    answer = driver.invoke("zelquin_log_line", {"line": "e2e round trip"})
    check(answer == {"ok": True, "v": None}, f"zelquin_log_line resolves null ({answer})")
    log = desktop.events_log()
    # The page logs its own lines there too; ours must be one of them, whole.
    check(log.exists() and "e2e round trip" in log.read_text().splitlines(), "the line landed in the profile's events.log")
    refused = driver.invoke("plugin:window|set_title", {"value": "x"})
    check(refused == {"ok": False, "e": "Command plugin:window|set_title not allowed by ACL"},
          f"ungranted plugin command refused with the plain text ({refused})")

    desktop.wait_painted()
    driver.screenshot("e2e-window.png")
    screenshot_of_screen("e2e-screen.png")
    check((results() / "e2e-window.png").stat().st_size > 1000, "screenshot kept as test-results/e2e-window.png")

    # The page's title bar moves the window (drag region), but not from a button inside it; the frameless
    # window still resizes from its edges. The page keeps every press it is given (before its own handler,
    # which takes a press for the window by preventing its default).
    driver.run_async("""const done = arguments[arguments.length - 1];
        const bar = document.createElement('div');
        bar.setAttribute('data-zelquin-drag-region', '');
        bar.style.cssText = 'position:fixed;top:0;left:0;right:0;height:40px;background:#128c7e';
        const button = document.createElement('button');
        button.textContent = 'button';
        button.style.cssText = 'position:absolute;left:300px;top:5px;width:80px;height:30px';
        bar.appendChild(button);
        document.body.appendChild(bar);
        window.__zelquinPresses = [];
        window.addEventListener('mousedown', (event) => window.__zelquinPresses.push(event), true);
        requestAnimationFrame(() => setTimeout(done, 200));""")

    def presses():
        """The presses the page was given: their click count and whether the title bar took them."""
        return driver.run_async("""arguments[arguments.length - 1](window.__zelquinPresses.map((event) =>
            ({ detail: event.detail, taken: event.defaultPrevented, button: event.target.tagName === 'BUTTON' })));""")

    def presses_after(count, more, what):
        return wait_until(presses, lambda seen: len(seen) >= count + more, what)[count:]

    before = geometry()
    x_window_pointer("drag", before["x"] + 100, before["y"] + 20, 60, 40)
    after = geometry()
    check((after["x"] - before["x"], after["y"] - before["y"]) == (60, 40),
          f"dragging the title bar moves the window by the pointer's path ({before['x']},{before['y']} -> "
          f"{after['x']},{after['y']})")
    seen = len(presses())
    x_window_pointer("sweep", after["x"] + 330, after["y"] + 20, 60, 40)
    pressed = presses_after(seen, 1, "the page to see the press on the button")
    still = geometry()
    check(pressed == [{"detail": 1, "taken": False, "button": True}] and (still["x"], still["y"]) == (after["x"], after["y"]),
          f"a button inside the title bar does not drag ({pressed})")
    x_window_pointer("drag", still["x"] + still["width"] - 2, still["y"] + still["height"] - 2, 40, 30)
    resized = geometry()
    check((resized["width"], resized["height"]) == (1064, 756),
          f"the frameless window resizes from its corner ({resized['width']}x{resized['height']})")

    # A double click there maximises, however late the page's request to move the window for its first
    # press: a move begun after the button came up would hold the pointer, and the second press would go to
    # the window manager. The two clicks can land further apart than the double-click time on a busy machine
    # and reach the page as two single clicks (which never maximise): only then is it tried again.
    maximised = None
    for _ in range(3):
        wait_until(lambda: x_window("grab"), lambda holder: holder == "free", "the pointer free of any grab")
        seen = len(presses())
        x_window_pointer("click", resized["x"] + 100, resized["y"] + 20, 2)
        clicks = [press["detail"] for press in presses_after(seen, 2, "the page to see both presses")]
        if clicks[-1] == 2:
            maximised = wait_until(geometry, lambda g: g["width"] == g["screen"][0], "the window to maximise")
            break
    check(maximised is not None and maximised["width"] == maximised["screen"][0],
          f"a double click on the title bar maximises (the page saw {presses()})")
    # (A second double click on a maximised window races the window manager's move grab under Xvfb, so the
    # way back is the same toggle asked for directly.)
    driver.run_async("""const done = arguments[arguments.length - 1];
        window.__ZELQUIN_INTERNALS__.invoke('plugin:window|internal_toggle_maximize').then(done, done);""")
    restored = wait_until(geometry, lambda g: g["width"] == 1064, "the window to restore", timeout=15)
    check(restored["width"] == 1064, "the toggle restores it")
    # The test bar is the page's no longer.
    driver.run_async("""const done = arguments[arguments.length - 1];
        document.querySelectorAll('body > [data-zelquin-drag-region]').forEach((bar) => bar.remove());
        done(true);""")

    # The unread badge: the count reaches the window title, and the tray's image carries the badge.
    check(driver.invoke("set_unread_badge", {"count": 7}) == {"ok": True, "v": None}, "set_unread_badge resolves null")
    check(wait_for(lambda: x_window("title") == "Zelquin (7)", "the badge title", timeout=15),
          "the count reaches the window title")
    tray_icons = sorted((desktop.home / "run" / "im.zelquin.desktop").glob("tray-main-*.png"),
                        key=lambda p: p.stat().st_mtime)
    check(bool(tray_icons), "the tray shows an image with the badge")
    if tray_icons:
        (results() / "e2e-tray-badge.png").write_bytes(tray_icons[-1].read_bytes())
    driver.invoke("set_unread_badge", {"count": 0})
    check(wait_for(lambda: x_window("title") == "Zelquin", "the plain title", timeout=15), "a count of 0 restores the title")

    # Close hides the window; two closes in a run show the notice once.
    x_window("close")
    wait_for(lambda: window_shown() is False, "the window to hide", seen=window_seen)
    check(desktop.program.poll() is None, "closing the window does not end the process")
    wait_for(desktop.notifications, "the background notice")
    desktop.tray_click("打开 Zelquin")
    wait_for(window_shown, "the window to come back from the tray")
    closed = driver.run_async("""const done = arguments[arguments.length - 1];
        window.__ZELQUIN_INTERNALS__.invoke('plugin:window|close').then(() => done('closed'), (e) => done(e));""")
    check(closed == "closed", "the page's close button reaches the close handler")
    wait_for(lambda: window_shown() is False, "the window to hide again", seen=window_seen)

    # Page-side scripts: links to the web and mail open in the system's handler, others stay in the page;
    # the page's notifications reach the desktop.
    driver.run_async("""const done = arguments[arguments.length - 1];
        const click = (href, target, init) => {
          const link = document.createElement('a');
          link.href = href;
          if (target) link.target = target;
          document.body.appendChild(link);
          link.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
          link.remove();
        };
        click('https://zelquin.example/a', '_blank');
        click('mailto:someone@zelquin.example', '', { ctrlKey: true });
        click('file:///etc/hostname', '_blank');
        click('https://zelquin.example/alt', '_blank', { altKey: true });
        click('https://zelquin.example/last', '_blank');
        new Notification('From the page', { body: 'hello' });
        done(null);""")
    # The last link marks the end of the page's clicks; each opener is a process of its own, so the links
    # land in any order.
    opened = desktop.opened
    last = "https://zelquin.example/last"
    expected = ["https://zelquin.example/a", "mailto:someone@zelquin.example"]
    links = wait_until(lambda: sorted(opened.read_text().splitlines()) if opened.exists() else [],
                       lambda found: set(expected + [last]) <= set(found), "the system to open the links")
    check([link for link in links if link != last] == expected,
          f"web and mail links opened by the system, others not ({links})")
    wait_for(lambda: "notify\tFrom the page\thello" in desktop.notifications(), "the page's notification")
    # Notices go out in the order the program gives them, so a second close's would be in by now.
    shown = [n for n in desktop.notifications() if "仍在后台运行" in n]
    check(len(shown) == 1, f"exactly one notification over two closes ({len(shown)})")
    check(shown and shown[0] == "notify\tZelquin\tZelquin 仍在后台运行，点击系统托盘图标即可打开。",
          "the notice's title and text")

    # Only the page's own menus open: a right-click where the page has none opens no menu of the webview's.
    desktop.tray_click("打开 Zelquin")
    shape = wait_until(geometry, lambda g: g["shown"], "the window to come back for the right-click")
    desktop.dom("""window.__zelquinMenus = 0;
        window.addEventListener('contextmenu', () => { window.__zelquinMenus += 1; }, true);
        return true;""")
    desktop.wait_painted(300)
    x_window_pointer("right-click", shape["x"] + shape["width"] // 2, shape["y"] + shape["height"] - 40)
    wait_for(lambda: desktop.dom("return window.__zelquinMenus;") == 1, "the page to see the right-click")
    # A menu of the webview's would be asked of the program before this round trip's answer.
    desktop.round_trip()
    check(x_window("popups") == "0", "a right-click opens none of the webview's own menus")

    # Without a tray host nothing could bring a hidden window back, so closing minimises it instead.
    desktop.tray_host(False)
    x_window("close")
    state = wait_until(lambda: x_window("state"), lambda s: s != "normal", "the window to leave the screen")
    check(state == "iconic" and desktop.program.poll() is None,
          f"without a tray host closing minimises the window and the program runs on ({state})")
    desktop.tray_host(True)
