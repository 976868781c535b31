// The chat screen's benchmark page: the real database worker (its IndexedDB store) holds 1,000
// conversations and 10,000 messages of one of them; rows come back through the IM core's record
// conversion into the page's conversation store and are drawn by the page's own list rows and thread.
// Every figure has a floor measured here too: the same drawing with plain elements, or the database's
// share of the work alone.
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";
import { DatabaseClient, spawnDatabaseWorker } from "@zelquin/worker";
import { render, type VNode } from "preact";
import { useStore } from "../../../src/store/store";
import { localFromRow, structFromLocal } from "@zelquin/core/convert";
import { ConversationList, ROW_MARGIN } from "../../../src/chat/ConversationList";
import { createConversationStore } from "../../../src/chat/conversationStore";
import { MessageList } from "../../../src/chat/MessageList";
import { rowWindow } from "../../../src/chat/rowWindow";
import type { Conversation, Message } from "../../../src/chat/records";
import "../../../src/styles.css";
import "../../../src/chat/chat.css";
import { rowsDrawn } from "../rowsDrawn";

const CONVERSATIONS = 1_000;
const MESSAGES = 10_000;
const PAGE = 40;
const THREAD = "si_bench_peer";
const SELF = "bench";
const BASE = 1_700_000_000_000;

const client = new DatabaseClient({ spawn: spawnDatabaseWorker });
async function db<T>(name: string, ...params: unknown[]): Promise<T> {
  const answer = JSON.parse((await client.call(name, ...params)) as string);
  if (answer.errCode !== 0) throw new Error(`${name}: ${answer.errMsg}`);
  return (typeof answer.data === "string" ? JSON.parse(answer.data) : answer.data) as T;
}

const store = createConversationStore({ indexMedia: () => undefined, mayTrim: () => false });
const root = document.getElementById("root")!;
const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const p95 = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.95)]!;

async function seed(): Promise<void> {
  await client.call("setSqlWasmPath", wasmUrl);
  await db("initDB", `${SELF}-${Date.now()}`, "./");
  const conversations = Array.from({ length: CONVERSATIONS }, (_, i) => ({
    conversationID: i === 0 ? THREAD : `si_bench_u${i}`,
    conversationType: 1,
    userID: i === 0 ? "peer" : `u${i}`,
    showName: `Contact ${i}`,
    latestMsgSendTime: BASE + MESSAGES * 1000 - i * 1000,
    unreadCount: i % 7,
  }));
  await db("batchInsertConversationList", JSON.stringify(conversations));
  for (let start = 0; start < MESSAGES; start += 1_000) {
    const rows = Array.from({ length: 1_000 }, (_, offset) => {
      const n = start + offset;
      return {
        clientMsgID: `m${n}`,
        sendID: n % 3 === 0 ? SELF : "peer",
        recvID: n % 3 === 0 ? "peer" : SELF,
        sessionType: 1,
        contentType: 101,
        content: JSON.stringify({ content: `message ${n}: ${"words ".repeat(1 + (n % 12))}` }),
        status: 2,
        seq: n + 1,
        sendTime: BASE + n * 1000,
      };
    });
    await db("batchInsertMessageList", THREAD, JSON.stringify(rows));
  }
}

const messagesFrom = (rows: Record<string, unknown>[]) =>
  rows.map((row) => structFromLocal(localFromRow(row)) as unknown as Message).reverse();

// Frame intervals while `step` moves the view once per frame, until it answers false.
async function frameTimes(step: () => boolean | Promise<boolean>): Promise<number[]> {
  const times: number[] = [];
  let last = performance.now();
  for (let frame = 0; frame < 600; frame++) {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const now = performance.now();
    times.push(now - last);
    last = now;
    if (!(await step())) break;
  }
  return times.slice(1);
}

const lastWords = (conversation: Conversation) => `Last words of ${String(conversation.showName)}`;
const never = () => false;

function Conversations({ list }: { list: readonly Conversation[] }) {
  return (
    <div style={{ height: "726px", width: "300px", display: "flex", flexDirection: "column" }}>
      <ConversationList
        list={list}
        activeID=""
        isChannel={never}
        previewOf={lastWords}
        open={ignore}
        openMenu={ignore}
        empty={null}
      />
    </div>
  );
}

// Plain rows of the list's height; `drawn` limits them to the rows a windowed list draws at the top.
function PlainList({ names, drawn = names.length }: { names: string[]; drawn?: number }) {
  return (
    <div style={{ height: "726px", width: "300px", overflowY: "auto" }}>
      <div style={{ paddingBottom: `${(names.length - drawn) * 60}px` }}>
        {names.slice(0, drawn).map((name) => (
          <div key={name} style={{ height: "60px", padding: "8px", boxSizing: "border-box" }}>
            <div>{name}</div>
            <div>{`Last words of ${name}`}</div>
          </div>
        ))}
      </div>
    </div>
  );
}

// As the chat screen holds them: one context and the same handlers for every render.
const CONTEXT = { t: (key: string) => key, selfID: SELF };
const NOTHING_SELECTED: ReadonlySet<string> = new Set();
const ignore = () => undefined;
let loadedOlder = 0;
async function loadOlder(): Promise<void> {
  const oldest = store.messagesOf(THREAD)[0];
  const rows = await db<Record<string, unknown>[]>(
    "getMessageList",
    THREAD,
    PAGE,
    oldest?.sendTime ?? 0,
    false,
  );
  loadedOlder += rows.length;
  store.prependMessages(THREAD, messagesFrom(rows));
}

function Thread() {
  const messages = useStore(store.store, (state) => state.messages[THREAD] ?? []);
  return (
    <div style={{ height: "726px", width: "700px", display: "flex", flexDirection: "column" }}>
      <MessageList
        conversationID={THREAD}
        messages={messages}
        isGroup={false}
        context={CONTEXT}
        selectionMode={false}
        selected={NOTHING_SELECTED}
        openMenu={ignore}
        toggleSelection={ignore}
        openSafetyNumber={ignore}
        onStick={ignore}
        onTop={loadOlder}
      />
    </div>
  );
}

async function drawn(element: VNode): Promise<number> {
  const start = performance.now();
  render(element, root);
  await frames();
  return performance.now() - start;
}

async function bench() {
  await seed();

  // The list: 1,000 conversations from the database, drawn once; then scrolled a frame at a time.
  const loadStart = performance.now();
  const list = await db<Conversation[]>("getConversationListSplit", 0, CONVERSATIONS);
  const listLoad = performance.now() - loadStart;
  store.setConversationList(list);
  const ordered = store.store.get().conversationList;
  // The floor of the first render: the same rows the list draws at the top, as plain elements.
  const names = ordered.map((c) => String(c.showName));
  const atTop = rowWindow({
    count: names.length,
    rowHeight: 60,
    scrollTop: 0,
    viewHeight: 726,
    margin: ROW_MARGIN,
  });
  const floorDraw = await drawn(<PlainList names={names} drawn={atTop.end} />);
  render(null, root);
  await frames();
  render(<PlainList names={names} />, root);
  await frames();
  const scroller = () =>
    root.querySelector<HTMLElement>(".conv-list") ?? (root.firstElementChild as HTMLElement);
  const scrollDown = () => {
    scroller().scrollTop += 120;
    return scroller().scrollTop + scroller().clientHeight < scroller().scrollHeight - 1;
  };
  const floorScroll = await frameTimes(scrollDown);
  render(null, root);
  await frames();
  const listDraw = await drawn(<Conversations list={ordered} />);
  const listScroll = await frameTimes(scrollDown);
  render(null, root);
  await frames();

  // A click on the conversation: the newest page from 10,000 stored messages, shown. The floor is the
  // same query alone, asked again once the click's has warmed the database as much.
  const openStart = performance.now();
  store.setMessages(THREAD, messagesFrom(await db("getMessageList", THREAD, PAGE, 0, false)));
  render(<Thread />, root);
  await frames();
  const newestShown = document.querySelector(`[data-msg-id='m${MESSAGES - 1}']`) !== null;
  const open = performance.now() - openStart;
  const queryStart = performance.now();
  await db("getMessageList", THREAD, PAGE, 0, false);
  const query = performance.now() - queryStart;

  // 100 incoming messages in the open thread, one at a time.
  const drawnPerMessage: number[] = [];
  for (let n = 0; n < 100; n++) {
    rowsDrawn();
    store.appendMessages(THREAD, [
      {
        clientMsgID: `in${n}`,
        sendID: "peer",
        recvID: SELF,
        sessionType: 1,
        contentType: 101,
        status: 2,
        seq: MESSAGES + n + 1,
        sendTime: BASE + (MESSAGES + n) * 1000,
        textElem: { content: `incoming ${n}` },
      } as unknown as Message,
    ]);
    await frames();
    drawnPerMessage.push(rowsDrawn().length);
  }

  // Back through 1,000 older messages: the view goes up a screen a frame, pages load at the top.
  const list2 = () => root.querySelector<HTMLElement>(".msg-list")!;
  const scrollUp = () => {
    list2().scrollTop = Math.max(0, list2().scrollTop - 700);
    list2().dispatchEvent(new Event("scroll"));
    return loadedOlder < 1_000;
  };
  const backFrames = await frameTimes(scrollUp);
  const held = store.messagesOf(THREAD).length;
  render(null, root);
  await frames();
  render(<PlainList names={Array.from({ length: held }, (_, i) => `message ${i}`)} />, root);
  await frames();
  scroller().scrollTop = scroller().scrollHeight;
  const floorBack = await frameTimes(() => {
    scroller().scrollTop -= 700;
    return scroller().scrollTop > 0;
  });
  render(null, root);

  return {
    listLoad,
    listDraw,
    floorDraw,
    listScrollP95: p95(listScroll),
    floorScrollP95: p95(floorScroll),
    query,
    open,
    newestShown,
    backP95: p95(backFrames),
    floorBackP95: p95(floorBack),
    loadedOlder,
    rowsPerMessage: drawnPerMessage.reduce((sum, n) => sum + n, 0) / drawnPerMessage.length,
    rowsPerMessageMax: Math.max(...drawnPerMessage),
  };
}

(globalThis as Record<string, unknown>).runStep = (name: string) =>
  name === "bench" ? bench() : Promise.reject(new Error(`no step ${name}`));
