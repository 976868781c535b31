import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../login/loginFakes.test-support";
import { FakeShell } from "../shell/fakeShell.test-support";
import { createShell, type UpdateMetadata } from "../shell/shell";
import { progressAmount, progressPercent } from "./progress";
import { createUpdater } from "./updater";

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;

function setup() {
  const fake = new FakeShell();
  const lines: string[] = [];
  const updater = createUpdater({
    shell: createShell(fake.invoke, fake.openChannel),
    log: (line) => lines.push(line),
  });
  const checks = () => fake.commands().filter((command) => command === "plugin:updater|check").length;
  return { fake, updater, lines, checks };
}

describe("update schedule", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
  });
  afterEach(() => vi.useRealTimers());

  it("checks 8 s after start, then when due on the 15-minute test: 6 h after each check", async () => {
    const { updater, checks, fake } = setup();
    const stop = updater.startScheduler();
    await vi.advanceTimersByTimeAsync(7_999);
    expect(checks()).toBe(0);
    expect(updater.store.get().currentVersion).toBe("0.2.26");
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(1);
    expect(fake.calls.find((call) => call.command === "plugin:updater|check")?.args).toEqual({
      headers: { "Cache-Control": "no-cache" },
    });
    // The 15-minute tests up to 6 h after the first check find nothing due.
    await vi.advanceTimersByTimeAsync(6 * HOUR - 8_000 - 1);
    expect(checks()).toBe(1);
    // The 15-minute test at 6 h is 8 s short; the one at 6 h 15 min runs the next check.
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(15 * MINUTE);
    expect(checks()).toBe(2);
    stop();
    await vi.advanceTimersByTimeAsync(48 * HOUR);
    expect(checks()).toBe(2);
  });

  it("defers the next automatic check by 24 h after the user puts an offer off, while a manual check works at once", async () => {
    const { updater, checks, fake } = setup();
    fake.offer = { version: "0.2.27", body: "  fixes\n" };
    updater.startScheduler();
    await vi.advanceTimersByTimeAsync(8_000);
    expect(updater.store.get()).toMatchObject({ stage: "available", version: "0.2.27", notes: "  fixes\n" });
    updater.dismiss();
    expect(fake.closedHandles).toEqual([1]);
    await vi.advanceTimersByTimeAsync(23 * HOUR);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(HOUR + 15 * MINUTE);
    expect(checks()).toBe(2);
    updater.dismiss();
    await updater.check(true);
    expect(checks()).toBe(3);
    expect(updater.store.get().stage).toBe("available");
  });
});

describe("update checks", () => {
  beforeEach(() => localStorage.clear());

  it("shows nothing for an automatic check without an update and 'uptodate' for a manual one", async () => {
    const { updater } = setup();
    await updater.check(false);
    expect(updater.store.get()).toMatchObject({ stage: "idle", manual: false });
    await updater.check(true);
    expect(updater.store.get()).toMatchObject({ stage: "uptodate", manual: true });
  });

  it("keeps failures of automatic checks silent and shows those of manual checks", async () => {
    const { updater, fake, lines } = setup();
    fake.failing.set("plugin:updater|check", "Could not fetch a valid release JSON from the remote");
    await updater.check(false);
    expect(updater.store.get()).toMatchObject({ stage: "idle", error: "" });
    expect(lines).toEqual(["update check failed: Could not fetch a valid release JSON from the remote"]);
    await updater.check(true);
    expect(updater.store.get()).toMatchObject({
      stage: "error",
      error: "Could not fetch a valid release JSON from the remote",
    });
  });

  it("stays silent on a skipped version for an automatic check but offers it on a manual one", async () => {
    const { updater, fake } = setup();
    fake.offer = { version: "0.2.27", body: null };
    await updater.check(true);
    updater.skipVersion();
    expect(localStorage.getItem("zelquin.update.skipped")).toBe("0.2.27");
    expect(updater.store.get().stage).toBe("idle");
    await updater.check(false);
    expect(updater.store.get().stage).toBe("idle");
    // Every handle the page does not keep is given back.
    expect(fake.openHandles.size).toBe(0);
    await updater.check(true);
    expect(updater.store.get()).toMatchObject({ stage: "available", version: "0.2.27", notes: "" });
    expect([...fake.openHandles]).toEqual([3]);
  });

  it("drops the answer of a check dismissed while it ran, and gives its handle back", async () => {
    const { updater, fake } = setup();
    fake.offer = { version: "0.2.27", body: null };
    const held = deferred<UpdateMetadata | null>();
    fake.checkAnswer = () => held.promise;
    const running = updater.check(true);
    expect(updater.store.get().stage).toBe("checking");
    updater.dismiss();
    held.resolve(fake.metadata());
    await running;
    expect(updater.store.get().stage).toBe("idle");
    expect(fake.openHandles.size).toBe(0);

    // The same for a failure: a dismissed check's failure shows nothing.
    const failing = deferred<UpdateMetadata | null>();
    fake.checkAnswer = () => failing.promise;
    const second = updater.check(true);
    updater.dismiss();
    failing.reject("network down");
    await second;
    expect(updater.store.get()).toMatchObject({ stage: "idle", error: "" });
  });

  it("ignores a check while an update downloads, and a dismissal while downloading", async () => {
    const { updater, fake, checks } = setup();
    fake.offer = { version: "0.2.27", body: null };
    await updater.check(true);
    void updater.install();
    await Promise.resolve();
    expect(updater.store.get().stage).toBe("downloading");
    await updater.check(true);
    updater.dismiss();
    expect(checks()).toBe(1);
    expect(updater.store.get().stage).toBe("downloading");
  });
});

describe("update install", () => {
  beforeEach(() => localStorage.clear());

  it("follows the download's progress messages, then installs and restarts", async () => {
    const { updater, fake } = setup();
    fake.offer = { version: "0.2.27", body: null };
    await updater.check(true);
    const installing = updater.install();
    await vi.waitFor(() => expect(fake.downloads).toHaveLength(1));
    const download = fake.downloads[0]!;
    expect(download.rid).toBe(1);
    download.send({ event: "Started", data: { contentLength: 3 * 1024 * 1024 } });
    download.send({ event: "Progress", data: { chunkLength: 1024 * 1024 } });
    download.send({ event: "Progress", data: { chunkLength: 512 * 1024 } });
    expect(updater.store.get()).toMatchObject({
      stage: "downloading",
      downloaded: 1.5 * 1024 * 1024,
      total: 3 * 1024 * 1024,
    });
    download.send({ event: "Finished" });
    expect(updater.store.get().stage).toBe("installing");
    expect(fake.restarts).toBe(0);
    download.finish();
    await installing;
    expect(fake.restarts).toBe(1);
  });

  it("turns a failed install into a shown error and gives the handle back, so a new check is needed", async () => {
    const { updater, fake } = setup();
    fake.offer = { version: "0.2.27", body: null };
    await updater.check(false);
    const installing = updater.install();
    await vi.waitFor(() => expect(fake.downloads).toHaveLength(1));
    fake.downloads[0]!.fail("signature verification failed");
    await installing;
    expect(updater.store.get()).toMatchObject({
      stage: "error",
      error: "signature verification failed",
      manual: true,
    });
    expect(fake.closedHandles).toEqual([1]);
    expect(fake.restarts).toBe(0);
    await updater.install();
    expect(fake.downloads).toHaveLength(1);
  });

  it.each([
    [0, 0, null, "0.0 MB"],
    [3 * 1024 * 1024, 0, null, "3.0 MB"],
    [12.3 * 1024 * 1024, 45 * 1024 * 1024, 27.33, "12.3 MB / 45.0 MB"],
    [50, 40, 100, "0.0 MB / 0.0 MB"],
  ])("progress of %d of %d bytes", (downloaded, total, percent, text) => {
    const shown = progressPercent(downloaded, total);
    if (percent === null) expect(shown).toBeNull();
    else expect(shown).toBeCloseTo(percent, 1);
    expect(progressAmount(downloaded, total)).toBe(text);
  });
});
