// Benchmark page: the real database worker (IndexedDB) and the IM core's local search behind the search
// dialog; times the span from the debounced search to the results on screen, beside SQLite's own time
// for the statements that search ran (the worker's stopwatch).
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";
import { render } from "preact";
import { DatabaseClient } from "@zelquin/worker";
import TimedWorker from "@zelquin/worker/timed-worker?worker";
import { localMessageSearch } from "@zelquin/core/local-search";
import { translate } from "../../src/i18n/locale";
import { NO_RESULTS, type SearchResults } from "../../src/search/globalSearch";
import { SearchDialog } from "../../src/search/SearchDialog";

const CONVERSATIONS = 200;
const MESSAGES_EACH = 50;
const SELF = "u0";
const WORDS = [
  "lunch",
  "budget",
  "report",
  "meeting",
  "holiday",
  "invoice",
  "draft",
  "photo",
  "review",
  "ticket",
];

const client = new DatabaseClient({ spawn: () => new TimedWorker() });
const call = (name: string, ...params: unknown[]) => client.call(name, ...params);
const searchLocalMessages = localMessageSearch(call, {
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (handle) => clearTimeout(handle as number),
});

async function must(name: string, ...params: unknown[]): Promise<unknown> {
  const answer = JSON.parse((await call(name, ...params)) as string) as { errCode: number; errMsg: string };
  if (answer.errCode !== 0) throw new Error(`${name}: ${answer.errMsg}`);
  return answer;
}

function rows(conversation: number) {
  const peer = `u${conversation + 1}`;
  return Array.from({ length: MESSAGES_EACH }, (_, index) => {
    const n = conversation * MESSAGES_EACH + index;
    const word = WORDS[n % WORDS.length]!;
    const file = index % 10 === 9;
    return {
      clientMsgID: `m${n}`,
      serverMsgID: `s${n}`,
      sendID: index % 2 === 0 ? SELF : peer,
      recvID: index % 2 === 0 ? peer : SELF,
      sessionType: 1,
      contentType: file ? 105 : 101,
      content: JSON.stringify(
        file
          ? { fileName: `${word}-${n}.pdf`, sourceUrl: `https://files.example/${n}`, fileSize: 1000 }
          : { content: `message ${n} about the ${word} and more words to scan through` },
      ),
      status: 2,
      seq: index + 1,
      sendTime: 1_700_000_000_000 + n * 1000,
    };
  });
}

async function fill(): Promise<number> {
  await must("setSqlWasmPath", new URL(wasmUrl, location.href).href);
  await must("initDB", SELF, "./");
  const conversations = Array.from({ length: CONVERSATIONS }, (_, conversation) => ({
    conversationID: `si_${SELF}_u${conversation + 1}`,
    conversationType: 1,
    userID: `u${conversation + 1}`,
    showName: `Peer ${conversation + 1}`,
    latestMsgSendTime: 1_700_000_000_000 + conversation,
  }));
  await must("batchInsertConversationList", JSON.stringify(conversations));
  for (let conversation = 0; conversation < CONVERSATIONS; conversation++)
    await must(
      "batchInsertMessageList",
      conversations[conversation]!.conversationID,
      JSON.stringify(rows(conversation)),
    );
  return CONVERSATIONS * MESSAGES_EACH;
}

const localSearch = async (keyword: string, messageTypeList: number[]) =>
  JSON.parse(
    await searchLocalMessages(
      JSON.stringify({
        conversationID: "",
        keywordList: [keyword],
        messageTypeList,
        pageIndex: 1,
        count: 60,
      }),
    ),
  ).searchResultItems as SearchResults["messages"];

let searchStarted = 0;
async function search(keyword: string): Promise<SearchResults> {
  searchStarted = performance.now();
  const [messages, files] = await Promise.all([
    localSearch(keyword, [101, 106]),
    localSearch(keyword, [105]),
  ]);
  return { ...NO_RESULTS, messages, files };
}

const root = document.getElementById("root")!;
const noop = () => undefined;
render(
  <SearchDialog
    close={noop}
    openChat={noop}
    open={{
      openConversationWithUser: () => Promise.reject(new Error("bench")),
      openGroupConversation: () => Promise.reject(new Error("bench")),
      openConversationOfHit: () => Promise.reject(new Error("bench")),
    }}
    search={search}
    context={{ t: translate, selfID: SELF }}
  />,
  root,
);

const field = () => root.querySelector<HTMLInputElement>("input")!;
function type(text: string): void {
  field().value = text;
  field().dispatchEvent(new Event("input", { bubbles: true }));
}
// Results, or the answer that there are none.
const settled = () =>
  root.querySelector(".search-section") !== null ||
  root.querySelector(".search-state")?.textContent === "No results";
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

/** Milliseconds from the debounced search's start to its results painted. */
async function shownAfter(keyword: string): Promise<number> {
  type("");
  await nextFrame();
  type(keyword);
  while (!settled()) await new Promise((resolve) => setTimeout(resolve, 1));
  await nextFrame();
  return performance.now() - searchStarted;
}

/** SQLite's time in the worker since the last ask (and a fresh sum from here). */
const statementTime = async () => Number(await call("statementTime"));

/** For comparison: the same two searches as one worker call per conversation, as the core once asked. */
async function perConversation(keyword: string): Promise<number> {
  const started = performance.now();
  const ids = Array.from({ length: CONVERSATIONS }, (_, conversation) => `si_${SELF}_u${conversation + 1}`);
  await Promise.all(
    [[101, 106], [105]].map((types) =>
      Promise.all(
        ids.map((id) =>
          call(
            "searchMessageByKeyword",
            id,
            keyword,
            0,
            Number.MAX_SAFE_INTEGER,
            0,
            60,
            JSON.stringify(types),
          ),
        ),
      ),
    ),
  );
  return performance.now() - started;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

const steps: Record<string, () => Promise<unknown>> = {
  fill,
  async bench() {
    await shownAfter(WORDS[0]!);
    const shown: number[] = [];
    const floor: number[] = [];
    const former: number[] = [];
    for (const word of WORDS) {
      await statementTime();
      shown.push(await shownAfter(word));
      floor.push(await statementTime());
    }
    // After the rounds: its hundreds of statements would push the search's out of the worker's cache.
    for (const word of WORDS) former.push(await perConversation(word));
    return {
      shown: median(shown),
      worst: Math.max(...shown),
      floor: median(floor),
      former: median(former),
      rounds: WORDS.length,
    };
  },
};

(globalThis as unknown as { runStep: (name: string) => Promise<unknown> }).runStep = (name) => steps[name]!();
