// The real MLS engine for the core's tests: one `zelquin-command-host` process per device, with its
// own profile folder, behind the page's own engine bridge functions (`zqMls…`).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const HOST_PATH =
  process.env.ZELQUIN_COMMAND_HOST ??
  new URL("../../../../build/default/native/tools/zelquin-command-host", import.meta.url).pathname;

export interface CommandHost {
  /** Every command sent, with its arguments. */
  commands: Array<{ cmd: string; args: Record<string, unknown> }>;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Installs the page's `zqMls…` functions on the global object, answering through this host. */
  install(global: Record<string, unknown>): Promise<void>;
  close(): Promise<void>;
}

export async function startCommandHost(): Promise<CommandHost> {
  const profile = mkdtempSync(join(tmpdir(), "zq-device-"));
  const child = spawn(HOST_PATH, [], {
    stdio: ["pipe", "pipe", "ignore"],
    // No keyring here: the device id and state stay in the profile folder.
    env: {
      ...process.env,
      XDG_DATA_HOME: profile,
      ZELQUIN_PROFILE: "",
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
    },
  });
  const waiting = new Map<number, { resolve: (value: unknown) => void; reject: (error: unknown) => void }>();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const answer = JSON.parse(line) as { id?: number; ok: boolean; value?: unknown; error?: string };
    const waiter = answer.id === undefined ? undefined : waiting.get(answer.id);
    if (!waiter) return;
    waiting.delete(answer.id as number);
    if (answer.ok) waiter.resolve(answer.value ?? null);
    else waiter.reject(answer.error ?? "");
  });
  let next = 0;
  let closed = false;
  const commands: CommandHost["commands"] = [];
  const invoke = (cmd: string, args: Record<string, unknown> = {}) =>
    new Promise<unknown>((resolve, reject) => {
      // A core's background work (a resend pass, a sync) may still call in after its test closed the host.
      if (closed) return reject("command host closed");
      const id = ++next;
      commands.push({ cmd, args });
      waiting.set(id, { resolve, reject });
      child.stdin.write(`${JSON.stringify({ cmd, args, id })}\n`);
    });
  return {
    commands,
    invoke,
    install: async (global) => {
      const at = new URL("../../../page/src/core/mlsBridge.ts", import.meta.url).pathname;
      const bridge = (await import(/* @vite-ignore */ at)) as {
        installMlsBridge(
          invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
          target: Record<string, unknown>,
        ): void;
      };
      bridge.installMlsBridge(invoke, global);
    },
    close: async () => {
      closed = true;
      child.stdin.end();
      await new Promise((resolve) => child.once("exit", resolve));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
