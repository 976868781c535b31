// A signed-in core with encryption on and a real engine (a command host of its own), as the
// encrypted tests start them; what each start made is kept for the test's clean-up.
import { expect } from "vitest";
import { systemClock } from "../../src/connection/clock.ts";
import { startCommandHost, type CommandHost } from "./commandHost.ts";
import { configFor, startTestCore, until, type TestCore } from "./core.ts";
import type { ImDevServer } from "./devserver.ts";
import { memoryFiles } from "./files.ts";

export interface Started {
  hosts: CommandHost[];
  cores: TestCore[];
}

/** `beforeLogin` may wrap what the core has before the sign-in starts. */
export async function encryptedCore(
  server: ImDevServer,
  started: Started,
  userID: string,
  beforeLogin?: (test: TestCore) => void,
): Promise<TestCore> {
  const test = await startTestCore({ clock: systemClock });
  const host = await startCommandHost();
  started.hosts.push(host);
  started.cores.push(test);
  await host.install(test.global);
  test.global.fs = memoryFiles();
  await test.call("initSDK", JSON.stringify({ ...JSON.parse(configFor(server)), e2eeEnabled: true }));
  beforeLogin?.(test);
  await test.call("login", userID, await server.token(userID, 5));
  await until(() => expect(test.core.deps.encryption?.active?.registered).toBe(true));
  return test;
}
