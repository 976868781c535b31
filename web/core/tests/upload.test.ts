import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { systemClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import { PartBits, partSizeFor, type UploadCallback } from "../src/sdk/upload.ts";
import { loggedInCore, type TestCore } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";

describe("part sizes and the part bit map", () => {
  const limit = { minPartSize: 5 * 1024 * 1024, maxPartSize: 5 * 1024 * 1024 * 1024, maxNumSize: 10_000 };
  it.each([
    [3, 5_242_880],
    [100 * 1024 ** 3, Math.ceil((100 * 1024 ** 3) / 10_000)],
  ])("a file of %d bytes gets parts of %d bytes", (size, partSize) => {
    expect(partSizeFor(size, limit)).toEqual({ ok: true, value: partSize });
  });
  it("refuses an empty file and one above the largest part times the most parts", () => {
    expect(partSizeFor(0, limit)).toMatchObject({ ok: false, error: { msg: "size must be greater than 0" } });
    const tooLarge = limit.maxPartSize * limit.maxNumSize + 1;
    expect(partSizeFor(tooLarge, limit)).toMatchObject({
      ok: false,
      error: { msg: `size must be less than ${limit.maxPartSize * limit.maxNumSize}b` },
    });
  });
  it("70 parts with parts 0 and 64 sent serialise to two big-endian words", () => {
    const bits = new PartBits(70);
    bits.set(0);
    bits.set(64);
    expect([...bits.bytes()]).toEqual([0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1]);
    const back = PartBits.parse(bits.bytes(), 70);
    expect([back?.has(0), back?.has(1), back?.has(64), back?.has(65)]).toEqual([true, false, true, false]);
  });
});

describe("uploads to the devserver's object store", () => {
  let server: ImDevServer;
  let test: TestCore;
  const puts: string[] = [];
  let failPut = 0;
  const countingFetch: typeof fetch = async (input, init) => {
    if (init?.method === "PUT") {
      puts.push(String(input));
      if (failPut > 0 && puts.length === failPut) throw new Error("connection reset");
    }
    return fetch(input, init);
  };
  beforeAll(async () => {
    server = await startImDevServer();
    await server.control("part_limit", { minPartSize: 4, maxPartSize: 1024, maxNumSize: 10_000 });
    test = await loggedInCore(server, "1001", { clock: systemClock, fetch: countingFetch });
  });
  afterAll(async () => {
    await test?.close();
    await server?.close();
  });

  const kinds: number[] = [];
  const callback: UploadCallback = { Complete: (_size, _url, kind) => kinds.push(kind) };
  const upload = (uuid: string) =>
    test.core.session!.uploader.UploadFile(
      Context.background("upload-test"),
      { filepath: "", name: "a.bin", contentType: "", cause: "test", uuid },
      callback,
    );

  it("an interrupted upload resumes with the parts not yet sent, and the same content is never sent again", async () => {
    // 8 parts of 4 bytes (the 4-byte minimum part fits 40,000 bytes).
    await test.database(
      "fileMapSet",
      "f1/a.bin",
      new Blob([new TextEncoder().encode("abcdefghijklmnopqrstuvwxyz012345")]),
    );
    failPut = 4;
    const first = await upload("f1/a.bin");
    expect(first.ok).toBe(false);
    expect(puts).toHaveLength(4);
    // The failure names the address without its signed query.
    expect(puts[3]).toContain("?");
    expect(JSON.stringify(first)).toContain(`PUT ${puts[3]!.split("?")[0]} failed`);
    expect(JSON.stringify(first)).not.toContain(puts[3]!.split("?")[1]!);
    const uploads = await test.database("getUpload", await partsHashOfStored());
    expect(JSON.parse(String(uploads)).errCode).toBe(0);

    failPut = 0;
    puts.length = 0;
    const second = await upload("f1/a.bin");
    expect(second.ok && second.value.url).toMatch(/^http/);
    // Parts 4 to 8 only.
    expect(puts).toHaveLength(5);
    expect(kinds).toEqual([2]);

    puts.length = 0;
    const third = await upload("f1/a.bin");
    expect(third.ok).toBe(true);
    expect(puts).toEqual([]);
    expect(kinds).toEqual([2, 0]);
  });

  it("a one-part upload through the export writes no resume record and answers the address", async () => {
    await test.database("fileMapSet", "f2/b.txt", new Blob([new TextEncoder().encode("abc")]));
    const calls = test.databaseCalls.length;
    const answer = JSON.parse(
      await test.call<string>(
        "uploadFile",
        JSON.stringify({ uuid: "f2/b.txt", name: "b.txt", contentType: "", cause: "", filepath: "" }),
      ),
    );
    expect(answer.url).toMatch(/^http/);
    expect(test.databaseCalls.slice(calls)).not.toContain("insertUpload");
    const fetched = await fetch(answer.url);
    expect(await fetched.text()).toBe("abc");
  });

  async function partsHashOfStored(): Promise<string> {
    const { md5 } = await import("@noble/hashes/legacy.js");
    const hex = (bytes: Uint8Array) => [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
    const text = "abcdefghijklmnopqrstuvwxyz012345";
    const parts = Array.from({ length: 8 }, (_, i) =>
      hex(md5(new TextEncoder().encode(text.slice(i * 4, i * 4 + 4)))),
    );
    return hex(md5(new TextEncoder().encode(parts.join(","))));
  }
});
