import { describe, expect, it } from "vitest";
import { DatabaseClient, type WorkerLike } from "../src/client.js";
import { RpcChannel, serve, type Clock } from "../src/rpc.js";
import { spawnInProcess } from "./harness.js";

/** Timers that fire only when the test moves time on. */
class FakeClock implements Clock {
  private now = 0;
  private readonly timers = new Map<number, { at: number; callback: () => void }>();
  private next = 1;

  setTimeout(callback: () => void, ms: number): unknown {
    const handle = this.next++;
    this.timers.set(handle, { at: this.now + ms, callback });
    return handle;
  }

  clearTimeout(handle: unknown): void {
    this.timers.delete(handle as number);
  }

  /** Waits (in real time, briefly) until a timer of `ms` is pending. */
  async waitForTimer(ms: number): Promise<void> {
    for (let round = 0; round < 500; round++) {
      if ([...this.timers.values()].some((timer) => timer.at - this.now === ms)) return;
      await new Promise((resolve) => setImmediate(resolve));
    }
    throw new Error(`no timer of ${ms} ms was set`);
  }

  advance(ms: number): void {
    this.now += ms;
    for (const [handle, timer] of [...this.timers]) {
      if (timer.at <= this.now) {
        this.timers.delete(handle);
        timer.callback();
      }
    }
  }
}

/** A worker that never answers anything, not even the handshake. */
function silentWorker(): WorkerLike & { terminated: boolean } {
  const worker = {
    terminated: false,
    postMessage: () => {},
    addEventListener: () => {},
    removeEventListener: () => {},
    terminate: () => {
      worker.terminated = true;
    },
  };
  return worker;
}

describe("a worker that stops answering", () => {
  it.each([
    ["hangs inside a call", 5_000_000, () => spawnInProcess({ loadEngine: () => new Promise(() => {}) })],
    ["never acknowledges the handshake", 5_000, silentWorker],
  ])(
    "%s: the caller gets 10003 after the limit and the next call works on a new worker",
    async (_, limit, hanging) => {
      const clock = new FakeClock();
      const workers: (WorkerLike & { terminated: boolean })[] = [];
      const client = new DatabaseClient({
        clock,
        spawn: () => {
          const worker = workers.length === 0 ? hanging() : spawnInProcess();
          workers.push(worker);
          return worker;
        },
      });

      const stuck = client.call("initDB", "u1", "./");
      await clock.waitForTimer(limit);
      clock.advance(limit - 1);
      let settled = false;
      void stuck.then(() => (settled = true));
      await new Promise((resolve) => setImmediate(resolve));
      expect(settled).toBe(false);
      clock.advance(1);
      expect(JSON.parse((await stuck) as string)).toEqual({
        data: "",
        errCode: 10003,
        errMsg: "database maybe damaged",
      });
      expect(workers[0]!.terminated).toBe(true);

      const fresh = JSON.parse((await client.call("initDB", "u1", "./")) as string);
      expect(fresh.errCode).toBe(0);
      expect(workers).toHaveLength(2);
      expect(workers[1]!.terminated).toBe(false);
      client.terminate();
    },
  );
});

describe("the worker's request queue", () => {
  it("answers Application error for a handler that throws and keeps serving the requests after it", async () => {
    const { port1, port2 } = new MessageChannel();
    serve(port2 as never, async (method) => {
      if (method === "explode") throw new Error("boom");
      return { result: method };
    });
    port1.start();
    port2.start();
    const channel = new RpcChannel(port1 as never);
    await channel.connect(5_000);
    await expect(channel.call("explode", [], 5_000)).rejects.toEqual({
      code: -32500,
      message: "Application error",
      data: "boom",
    });
    await expect(channel.call("after", [], 5_000)).resolves.toBe("after");
    channel.close();
    port1.close();
  });

  it("fails a call whose parameters cannot be copied to the worker at once, and keeps serving", async () => {
    const { port1, port2 } = new MessageChannel();
    serve(port2 as never, async (method) => ({ result: method }));
    port1.start();
    port2.start();
    // The channel's timers, so that a call left waiting shows as a timer still set.
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const clock: Clock = {
      setTimeout: (callback, ms) => {
        const timer = setTimeout(() => {
          timers.delete(timer);
          callback();
        }, ms);
        timers.add(timer);
        return timer;
      },
      clearTimeout: (timer) => {
        timers.delete(timer as ReturnType<typeof setTimeout>);
        clearTimeout(timer as ReturnType<typeof setTimeout>);
      },
    };
    const channel = new RpcChannel(port1 as never, clock);
    await channel.connect(5_000);
    await expect(channel.call("uncopyable", [() => undefined], 5_000_000)).rejects.toMatchObject({
      name: "DataCloneError",
    });
    expect(timers.size).toBe(0);
    await expect(channel.call("after", [], 5_000)).resolves.toBe("after");
    channel.close();
    port1.close();
  });
});
