import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { systemClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import type { Db } from "../src/sdk/db.ts";
import { PartBits, parseProxy, partSizeFor, Uploader, type UploadCallback } from "../src/sdk/upload.ts";
import { configFor, loggedInCore, startTestCore, type TestCore } from "./helpers/core.ts";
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

describe("the upload proxy", () => {
  it.each([
    ["", undefined],
    ["http://proxy.example:3128", "http://proxy.example:3128"],
    ["HTTPS://user:secret@proxy.example", "https://proxy.example"],
    ["socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"],
    ["ftp://proxy.example", 'unsupported proxy scheme "ftp"'],
    ["proxy.example:3128", 'unsupported proxy scheme "proxy.example"'],
    ["http://", 'proxy "http://" has no host'],
    ["socks5://", 'proxy "socks5://" has no host'],
    ["//proxy.example", 'parse "//proxy.example": missing protocol scheme'],
  ])("%j gives %j", (address, expected) => {
    const parsed = parseProxy(address);
    if (parsed.ok) expect(parsed.value && `${parsed.value.protocol}//${parsed.value.host}`).toBe(expected);
    else expect(parsed.error.text).toBe(expected);
  });

  it("refuses a configuration naming a proxy it cannot use, so no login starts", async () => {
    const server = await startImDevServer();
    const test = await startTestCore({ clock: systemClock });
    try {
      const config = { ...JSON.parse(configFor(server)), objectProxy: "ftp://proxy.example" };
      await expect(test.call("initSDK", JSON.stringify(config))).rejects.toMatchObject({
        errCode: 10002,
        errMsg: expect.stringContaining('unsupported proxy scheme "ftp"'),
      });
      await expect(test.call("login", "1001", await server.token("1001", 5))).rejects.toMatchObject({
        errCode: 10006,
      });
    } finally {
      await test.close();
      await server.close();
    }
  });

  // The page's requests cannot go through a proxy of its choosing: an https part says so once a proxy is
  // set, and is sent as the webview sends it; an http part goes direct as the Part has it, unremarked.
  it.each([
    ["https", "https://proxy.example:3128", 1],
    ["http", "https://proxy.example:3128", 0],
    ["https", "", 0],
  ])("a part to an %s address with the proxy %j: %d notes over two uploads", async (scheme, proxy, notes) => {
    const warnings: string[] = [];
    const puts: string[] = [];
    const api = async (_ctx: unknown, path: string) => {
      if (path === "/object/part_limit")
        return { ok: true, value: { minPartSize: 4, maxPartSize: 1024, maxNumSize: 10 } };
      if (path === "/object/initiate_multipart_upload")
        return {
          ok: true,
          value: {
            upload: {
              uploadID: "up",
              partSize: 4,
              expireTime: Date.now() + 86_400_000,
              sign: { url: `${scheme}://store.example/part`, parts: [{ partNumber: 1 }] },
            },
          },
        };
      return { ok: true, value: { url: `${scheme}://store.example/object` } };
    };
    const db = {
      call: async (name: string) =>
        name === "wasmOpen" ? { ok: true, value: 3 } : { ok: true, value: new Uint8Array([1, 2, 3]) },
      find: async () => ({ ok: true, value: undefined }),
    };
    const uploader = new Uploader({
      api: api as never,
      db: db as unknown as Db,
      clock: systemClock,
      log: { debug() {}, info() {}, error() {}, warn: (_op, msg) => warnings.push(msg) },
      loginUserID: "1001",
      fetch: async (input) => {
        puts.push(String(input));
        return new Response("", { status: 200 });
      },
    });
    expect(uploader.SetProxy(proxy)).toBeUndefined();
    for (const name of ["one.bin", "two.bin"]) {
      const uploaded = await uploader.UploadFile(Context.background("proxy-test"), {
        filepath: "",
        name,
        contentType: "",
        cause: "",
        uuid: "f",
      });
      expect(uploaded.ok).toBe(true);
    }
    expect(puts).toEqual([`${scheme}://store.example/part`, `${scheme}://store.example/part`]);
    expect(warnings.filter((line) => line.includes("proxy"))).toHaveLength(notes);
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
