// The database in Chromium: the real worker over IndexedDB, served from a Vite build of a test page.
import { afterAll, beforeAll, expect, it } from "vitest";
import { startTestBrowser, type TestBrowser } from "./browserHarness.js";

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
