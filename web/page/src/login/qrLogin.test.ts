import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ipc } from "../ipc/ipc";
import { createDeviceInfo } from "./device";
import { createQrLogin } from "./qrLogin";
import { answer, creds, deferred, installQrFakes } from "./loginFakes.test-support";

describe("QR sign-in logic", () => {
  let fakes: ReturnType<typeof installQrFakes>;
  const confirmed = vi.fn();
  const rendered: string[] = [];
  const logged: string[] = [];

  const makeQr = () => {
    const device = createDeviceInfo();
    return createQrLogin({
      ipc,
      apiBaseUrl: () => "https://api.example.org",
      localPlatformId: device.localPlatformId,
      announceDeviceId: device.announceDeviceId,
      deviceMeta: device.deviceMeta,
      onConfirmed: confirmed,
      log: (line) => logged.push(line),
      renderQr: async (payload) => {
        rendered.push(payload);
        return `data:image/test,${payload.length}`;
      },
    });
  };

  beforeEach(() => {
    vi.useFakeTimers();
    fakes = installQrFakes();
    confirmed.mockReset();
    rendered.length = 0;
    logged.length = 0;
  });
  afterEach(() => {
    fakes.uninstall();
    vi.useRealTimers();
  });

  it("creates a session for this device and draws the exact payload", async () => {
    const qr = makeQr();
    await qr.start();
    expect(fakes.ipc.callsOf("zelquin_set_device_id")).toEqual([
      { deviceId: "0123456789abcdef0123456789abcdef" },
    ]);
    expect(fakes.ipc.callsOf("desktop_login_create")).toEqual([
      {
        apiBaseUrl: "https://api.example.org",
        platformId: 7,
        deviceId: "0123456789abcdef0123456789abcdef",
        deviceModel: "desk-01",
        appVersion: "0.2.26",
      },
    ]);
    expect(rendered).toEqual(['{"type":"desktoplogin","content":{"uuid":"u1"}}']);
    expect(logged).toContain("qr: session u1");
    expect(qr.store.get().phase).toBe("waiting");
    qr.stop();
  });

  it("still creates a code when the device identity is unavailable", async () => {
    fakes.ipc.on("e2ee_device_identity", () => {
      throw "e2ee: keyring unavailable";
    });
    const qr = makeQr();
    await qr.start();
    expect(fakes.ipc.callsOf("desktop_login_create")[0]).toMatchObject({ deviceId: "" });
    expect(qr.store.get().phase).toBe("waiting");
    qr.stop();
  });

  it("polls every 2 s, retries silently after failures, and stops at consumed", async () => {
    const qr = makeQr();
    await qr.start();
    await vi.advanceTimersByTimeAsync(1999);
    expect(fakes.polls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    fakes.polls[0]!.reply.reject("desktop_login: transport: timed out");
    await vi.advanceTimersByTimeAsync(2000);
    fakes.polls[1]!.reply.resolve(answer.pending());
    await vi.advanceTimersByTimeAsync(2000);
    expect(qr.store.get().phase).toBe("waiting");
    fakes.polls[2]!.reply.resolve(answer.consumed());
    await vi.advanceTimersByTimeAsync(0);
    expect(qr.store.get().phase).toBe("expired");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fakes.polls).toHaveLength(3);
    expect(fakes.ipc.callsOf("desktop_login_poll")[0]).toEqual({
      apiBaseUrl: "https://api.example.org",
      uuid: "u1",
      pollSecret: "secret-u1",
    });
  });

  it("hands a code's credentials over once, even when two polls answer confirmed", async () => {
    const qr = makeQr();
    await qr.start();
    await vi.advanceTimersByTimeAsync(4000);
    expect(fakes.polls).toHaveLength(2);
    fakes.polls[0]!.reply.resolve(answer.confirmed(creds("alice")));
    fakes.polls[1]!.reply.resolve(answer.confirmed(creds("alice")));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(confirmed).toHaveBeenCalledTimes(1);
    expect(confirmed).toHaveBeenCalledWith(creds("alice"));
    expect(fakes.polls).toHaveLength(2);
  });

  it("drops answers that arrive after deactivation", async () => {
    const qr = makeQr();
    await qr.start();
    await vi.advanceTimersByTimeAsync(2000);
    qr.stop();
    fakes.polls[0]!.reply.resolve(answer.confirmed(creds("alice")));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(confirmed).not.toHaveBeenCalled();
    expect(fakes.polls).toHaveLength(1);
  });

  it("shows the failure of creating a session, and a restart replaces a create still running", async () => {
    fakes.ipc.on("desktop_login_create", () => {
      throw "desktop_login: request failed";
    });
    const qr = makeQr();
    await qr.start();
    // The person reads the failure without the module's prefix; the log keeps the whole text.
    expect(qr.store.get()).toMatchObject({ phase: "error", error: "request failed" });
    expect(logged).toContain("qr: could not create a session: desktop_login: request failed");

    const creates = [deferred<unknown>(), deferred<unknown>()];
    fakes.ipc.on(
      "desktop_login_create",
      () => creates[fakes.ipc.callsOf("desktop_login_create").length - 2]!.promise,
    );
    const first = qr.start();
    await vi.advanceTimersByTimeAsync(0);
    const second = qr.start();
    await vi.advanceTimersByTimeAsync(0);
    creates[1]!.resolve({ uuid: "new", pollSecret: "s", qrContent: "payload-new", expireAt: 0 });
    await second;
    creates[0]!.resolve({ uuid: "old", pollSecret: "s", qrContent: "payload-old", expireAt: 0 });
    await first;
    expect(rendered).toEqual(["payload-new"]);
    expect(logged).not.toContain("qr: session old");
    await vi.advanceTimersByTimeAsync(2000);
    expect(fakes.polls.map((poll) => poll.uuid)).toEqual(["new"]);
    qr.stop();
  });
});
