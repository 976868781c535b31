import { readdirSync, readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { decodeGob, encodeGob } from "../src/connection/gob.ts";
import {
  decodeFrame,
  encodeFrame,
  GeneralWsReq,
  GeneralWsResp,
  gunzip,
  gzip,
} from "../src/connection/frames.ts";

interface FixtureCase {
  name: string;
  record: "GeneralWsReq" | "GeneralWsResp";
  mode: "roundtrip" | "decode-only";
}

const dir = new URL("./fixtures/gob/", import.meta.url);
const cases = JSON.parse(readFileSync(new URL("index.json", dir), "utf8")) as FixtureCase[];

function load(name: string): { gob: Uint8Array; record: Record<string, unknown> } {
  const json = JSON.parse(readFileSync(new URL(`${name}.json`, dir), "utf8")) as Record<string, unknown>;
  return {
    gob: new Uint8Array(readFileSync(new URL(`${name}.gob`, dir))),
    record: { ...json, Data: new Uint8Array(Buffer.from(json.Data as string, "base64")) },
  };
}

const schema = (record: FixtureCase["record"]) => (record === "GeneralWsReq" ? GeneralWsReq : GeneralWsResp);

describe("gob frames against the Go fixtures", () => {
  it("lists every fixture file", () => {
    const files = readdirSync(dir).filter((file) => file.endsWith(".gob"));
    expect(files.length).toBe(cases.length);
    expect(cases.length).toBeGreaterThanOrEqual(30);
  });

  it.each(cases)("$name ($mode)", async ({ name, record, mode }) => {
    const { gob, record: expected } = load(name);
    const type = schema(record) as typeof GeneralWsReq;
    const decoded = decodeGob(type, gob);
    expect(decoded).toEqual({ ok: true, value: expected });
    // Through gzip and back, as the frames travel.
    expect(await decodeFrame(type, await gzip(gob))).toEqual({ ok: true, value: expected });
    if (mode === "roundtrip") {
      expect(Buffer.from(encodeGob(type, expected as never)).toString("hex")).toBe(
        Buffer.from(gob).toString("hex"),
      );
      expect(await gunzip(await encodeFrame(type, expected as never))).toEqual(gob);
    }
  });
});

describe("gob decoder rejects what Go rejects", () => {
  const valid = load("req_all_fields").gob;
  const hex = (text: string) => new Uint8Array(Buffer.from(text.replace(/\s/g, ""), "hex"));
  const definition = valid.subarray(0, 0x67);

  it.each([
    ["an empty stream", new Uint8Array()],
    ["a value of an undefined type", hex("03ff8200")],
    ["a definition without a value", definition],
    ["a second definition of the same id", Buffer.concat([definition, definition, hex("03ff8200")])],
    ["an integer head announcing nine bytes", Buffer.concat([definition, hex("05ff8201f700")])],
    ["a delta past the last field", Buffer.concat([definition, hex("04ff82070100")])],
    ["a truncated string", Buffer.concat([definition, hex("05ff820305aa")])],
    ["an empty message", Buffer.concat([definition, hex("00")])],
  ])("%s", (_label, bytes) => {
    expect(decodeGob(GeneralWsReq, new Uint8Array(bytes)).ok).toBe(false);
  });

  it("rejects a ReqIdentifier beyond int32 and a field of the wrong wire type", () => {
    // ReqIdentifier 2^31: u = 2^32 = fb 01 00 00 00 00.
    const wide = Buffer.concat([definition, hex("09ff8201fb010000000000")]);
    expect(decodeGob(GeneralWsReq, new Uint8Array(wide))).toMatchObject({
      ok: false,
      error: expect.stringMatching(/out of range/),
    });
    const stringId = Buffer.from(definition);
    stringId[0x28] = 0x0c; // ReqIdentifier declared as a string
    expect(decodeGob(GeneralWsReq, new Uint8Array(Buffer.concat([stringId, hex("04ff82010100")]))).ok).toBe(
      false,
    );
  });

  it("tells a bad gzip apart from a bad gob", async () => {
    expect(await decodeFrame(GeneralWsResp, hex("0102030405"))).toMatchObject({
      ok: false,
      decompress: true,
    });
    const notGob = await decodeFrame(GeneralWsResp, await gzip(hex("0102")));
    expect(notGob.ok).toBe(false);
    expect("decompress" in notGob).toBe(false);
  });
});
