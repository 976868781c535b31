import { describe, expect, it } from "vitest";
import type { ApiPost } from "../connection/api.ts";
import { FakeClock } from "../connection/clock.ts";
import { Context } from "../connection/context.ts";
import { serverDirectory, type directory } from "./directory.ts";

const ref = { conversationID: "si_a_b", deviceID: "d1" };
const bytes = (...values: number[]) => new Uint8Array(values);

describe("directory request bodies", () => {
  const sent: Array<{ path: string; request: unknown; operationID: string }> = [];
  const api: ApiPost = async (ctx, path, request) => {
    sent.push({ path, request, operationID: ctx.operationID });
    return { ok: true, value: undefined };
  };
  const dir = serverDirectory({ api, clock: new FakeClock(1_000), random: () => 7 });

  it.each<[string, (dir: directory, ctx: Context) => Promise<unknown>, string, string]>([
    ["getBackup", (d, c) => d.getBackup(c), "/e2ee/backup/get", "{}"],
    ["deleteBackup", (d, c) => d.deleteBackup(c), "/e2ee/backup/delete", "{}"],
    [
      "registerDevice without wallet signature and protocol 0",
      (d, c) =>
        d.registerDevice(c, { deviceID: "d1", credential: bytes(1), signatureKey: bytes(2), protocol: 0 }),
      "/e2ee/device/register",
      '{"deviceID":"d1","credential":"AQ==","signatureKey":"Ag=="}',
    ],
    [
      "groupChange without a Welcome",
      (d, c) =>
        d.groupChange(c, {
          ...ref,
          peerUserID: "b",
          kind: "found",
          generation: 1,
          fromStep: 0,
          commit: bytes(1),
          groupInfo: bytes(2),
          added: [{ userID: "b", deviceID: "d2" }],
          removed: [],
        }),
      "/e2ee/group/change",
      '{"conversationID":"si_a_b","deviceID":"d1","peerUserID":"b","kind":"found","generation":1,"fromStep":0,"commit":"AQ==","groupInfo":"Ag==","added":[{"userID":"b","deviceID":"d2"}],"removed":[]}',
    ],
    [
      "revokeDevice",
      (d, c) => d.revokeDevice(c, { userID: "a", deviceID: "d2", byDeviceID: "d1" }),
      "/e2ee/device/revoke",
      '{"userID":"a","deviceID":"d2","byDeviceID":"d1"}',
    ],
    [
      "resendPending",
      (d, c) => d.resendPending(c, { deviceID: "d1", limit: 200 }),
      "/e2ee/resend/pending",
      '{"deviceID":"d1","limit":200}',
    ],
  ])("%s", async (_name, send, path, body) => {
    sent.length = 0;
    await send(dir, Context.background());
    expect(sent).toEqual([{ path, request: JSON.parse(body), operationID: "1000000007" }]);
    expect(JSON.stringify(sent[0]?.request)).toBe(body);
  });

  it("a caller's operation id is kept", async () => {
    sent.length = 0;
    await dir.countKeyPackages(Context.background("export-op"), { deviceID: "d1" });
    expect(sent[0]?.operationID).toBe("export-op");
  });
});
