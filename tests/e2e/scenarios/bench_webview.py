"""The database benchmark in the program's own page (`make bench-webview`, not a test): the worker's
workload through the page's real database worker and its store, beside the same worker code over the
memory file system in the same page, with the targets printed beside floor and ratio."""
import os
import time

from harness import WEB

BUNDLE = WEB / "node_modules" / ".bench" / "worker-webview" / "webview.js"


def asset(pattern):
    """The page's address of the one built asset matching `pattern`."""
    found = sorted((WEB / "dist" / "assets").glob(pattern))
    if len(found) != 1:
        raise RuntimeError(f"expected one {pattern} in web/dist/assets, found {len(found)}")
    return "/assets/" + found[0].name


def run(desktop, timeout=1200):
    driver = desktop.driver
    driver.run_async("""const done = arguments[arguments.length - 1];
        (0, eval)(arguments[0]);
        zelquinBenchStart(arguments[1], arguments[2], 'WebKitGTK');
        done(true);""", BUNDLE.read_text(), asset("worker-*.js"), asset("wa-sqlite-async-*.wasm"))
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = driver.run_async("arguments[arguments.length - 1](zelquinBenchResult());")
        if "error" in result:
            raise RuntimeError("the benchmark failed in the page: " + result["error"])
        if "report" in result:
            print(result["report"], flush=True)
            print("machine load (1/5/15 min) at the end: " + " / ".join(f"{v:.1f}" for v in os.getloadavg())
                  + f" on {os.cpu_count()} cores", flush=True)
            return
        time.sleep(1)
    raise RuntimeError("the benchmark did not finish in the page")
