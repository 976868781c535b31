// The database in Chromium: the real worker over IndexedDB, served from a Vite build of a test page.
import { readFile } from "node:fs/promises";
import { gunzipSync } from "node:zlib";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startTestBrowser, type TestBrowser } from "./browserHarness.js";
import {
  STORED_CONVERSATIONS,
  STORED_USER,
  storedConversations,
  storedMessages,
} from "./browser/storedData.js";

let browser: TestBrowser;

beforeAll(async () => {
  browser = await startTestBrowser();
}, 120_000);

afterAll(async () => {
  await browser?.close();
});

interface Answer {
  errCode: number;
  errMsg: string;
  data: string;
}

it("keeps the database in IndexedDB across a page reload", async () => {
  const page = await browser.openPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  expect(await browser.runStep(page, "write")).toMatchObject({ errCode: 0 });

  await page.reload();
  const read = await browser.runStep<{ opened?: Answer; message?: Answer; conversations?: Answer }>(
    page,
    "read",
  );
  expect(read.message?.errCode, JSON.stringify(read)).toBe(0);
  expect(JSON.parse(read.message!.data)).toMatchObject({
    clientMsgID: "kept",
    content: '{"content":"survives"}',
  });
  expect(JSON.parse(read.conversations!.data)).toHaveLength(1);
  const databases = await page.evaluate(async () =>
    (await indexedDB.databases()).map((database) => database.name),
  );
  expect(databases).toContain("zelquin-db");
  expect(errors).toEqual([]);
}, 60_000);

// The fixture is the IndexedDB that the first released store left after the `writeStored` step.
it("opens a database written by the first released store with every row", async () => {
  const page = await browser.openPage();
  const dump: unknown = JSON.parse(
    gunzipSync(await readFile(new URL("./fixtures/stored-database.json.gz", import.meta.url))).toString(),
  );
  await browser.runStep(page, "restore", dump);
  const read = await browser.runStep<{
    opened?: Answer;
    messages?: Record<string, Answer>;
    conversations?: Answer;
  }>(page, "readStored");
  expect(read.opened, JSON.stringify(read.opened)).toBeUndefined();
  for (const conversationID of STORED_CONVERSATIONS) {
    const rows = JSON.parse(read.messages![conversationID]!.data) as Record<string, unknown>[];
    const bySeq = new Map(rows.map((row) => [row.seq, row]));
    const expected = storedMessages(conversationID);
    expect(rows).toHaveLength(expected.length);
    for (const message of expected) expect(bySeq.get(message.seq)).toMatchObject(message);
  }
  const conversations = JSON.parse(read.conversations!.data) as Record<string, unknown>[];
  expect(conversations).toHaveLength(STORED_CONVERSATIONS.length);
  for (const conversation of storedConversations())
    expect(conversations).toContainEqual(expect.objectContaining(conversation));
  // The file was kept under its name as a URL path; it moved to its exact name, once, its rows whole.
  const files = await browser.runStep<Record<string, number>>(page, "storedFiles");
  expect(files[`/sql/./${STORED_USER}.sqlite`]).toBeGreaterThan(0);
  expect(Object.keys(files)).not.toContain(`/sql/${STORED_USER}.sqlite`);
  await page.reload();
  const again = await browser.runStep<{ conversations?: Answer }>(page, "readStored");
  expect(JSON.parse(again.conversations!.data)).toHaveLength(STORED_CONVERSATIONS.length);
}, 60_000);

it.each([
  ["one batch", 1],
  ["three batches, written together while the one before is stored", 3],
])(
  "keeps every batch whole or absent when the worker is killed while writing %s",
  async (_, inFlight) => {
    const page = await browser.openPage();
    const delays = [0, 1, 2, 4, 8, 16, 32];
    const rounds = await browser.runStep<
      { acked: number[]; killed: number[]; counts: number[]; maxSeq: number }[]
    >(page, "killMidBatch", { delays, inFlight });
    expect(rounds).toHaveLength(delays.length);
    for (const round of rounds) {
      const summary = JSON.stringify(round);
      for (const count of round.counts) expect([0, 100], summary).toContain(count);
      for (const batch of round.acked) expect(round.counts[batch], summary).toBe(100);
      // Stored in order: of the batches unanswered at the kill, those kept come first.
      const kept = round.killed.map((batch) => round.counts[batch]);
      expect(kept, summary).toEqual([...kept].sort((a, b) => b! - a!));
      // The conversation went with its batch: it records the newest batch stored.
      expect(round.maxSeq, summary).toBe(100 * (round.counts.lastIndexOf(100) + 1));
    }
  },
  120_000,
);

it("stores commits written together as if one after another: a block cut off stays gone, one written again holds", async () => {
  const page = await browser.openPage();
  const stored = await browser.runStep<{ size: number; blocks: Record<string, number> }>(
    page,
    "commitsTogether",
  );
  expect(stored).toEqual({ size: 16384, blocks: { 0: 1, 8192: 9 } });
}, 60_000);

it("opens a file whose last write by the first released store never finished, without that write", async () => {
  const page = await browser.openPage();
  const result = await browser.runStep<{ counts: number[]; pending: number | null; older: number }>(
    page,
    "unfinishedOldWrite",
  );
  expect(result).toEqual({ counts: [100, 100, 100], pending: null, older: 0 });
}, 60_000);
