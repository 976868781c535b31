// The thread in a real browser: a message list of tall rows, a stand-in composer, the focus rules and the
// message menu, driven by named steps from the test.
import { render } from "preact";
import { useState } from "preact/hooks";
import { COMPOSER_INPUT_ATTRIBUTE } from "../../../src/chat/composerSlot";
import { ContextMenu } from "../../../src/chat/ContextMenu";
import { ConversationList } from "../../../src/chat/ConversationList";
import { startFocusRules } from "../../../src/chat/focusRules";
import { MessageList } from "../../../src/chat/MessageList";
import "../../../src/chat/chat.css";
import type { Conversation, Message } from "../../../src/chat/records";
import { rowsDrawn } from "../rowsDrawn";

const SELF = "me";
const message = (n: number, sendID = "peer", lines = 3): Message => ({
  clientMsgID: `m${n}`,
  sendID,
  sendTime: Date.now(),
  contentType: 101,
  status: 2,
  textElem: { content: `message ${n}\n`.repeat(lines) },
});
// Rows of one to five lines, numbered from `from` (older pages have lower numbers).
const varied = (from: number, count: number) =>
  Array.from({ length: count }, (_, i) =>
    message(from + i, (from + i) % 4 === 0 ? SELF : "peer", 1 + ((from + i) % 5)),
  );
let oldest = 0;
let olderAsked = 0;

let setMessages: (update: (held: Message[]) => Message[]) => void = () => undefined;
let setConversation: (id: string) => void = () => undefined;
let openMenuAt: (x: number, y: number) => void = () => undefined;
let setOverlay: (on: boolean) => void = () => undefined;
let next = 40;

// As the chat screen holds them: one context and the same handlers for every render.
const CONTEXT = { t: (key: string) => key, selfID: SELF };
const NOTHING_SELECTED: ReadonlySet<string> = new Set();
const ignore = () => undefined;
const openRowMenu = (_message: Message, _self: boolean, x: number, y: number) => openMenuAt(x, y);

function Thread() {
  const [messages, set] = useState<Message[]>(() => Array.from({ length: 40 }, (_, i) => message(i)));
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [overlay, showOverlay] = useState(false);
  const [conversationID, setConversationID] = useState("c");
  setMessages = set;
  setConversation = setConversationID;
  setOverlay = showOverlay;
  openMenuAt = (x, y) => setMenu({ x, y });
  (globalThis as Record<string, unknown>).setOverlay = showOverlay;
  return (
    <>
      <button id="elsewhere">elsewhere</button>
      <div style={{ flex: 1, display: "flex", flexDirection: "column", minHeight: 0 }}>
        <MessageList
          conversationID={conversationID}
          messages={messages}
          isGroup={false}
          context={CONTEXT}
          selectionMode={false}
          selected={NOTHING_SELECTED}
          openMenu={openRowMenu}
          toggleSelection={ignore}
          openSafetyNumber={ignore}
          onStick={ignore}
          onTop={async () => {
            olderAsked++;
            if (oldest <= 0) return;
            const page = varied(Math.max(0, oldest - 40), Math.min(40, oldest));
            oldest = Math.max(0, oldest - 40);
            set((held) => [...page, ...held]);
          }}
        />
      </div>
      <textarea {...{ [COMPOSER_INPUT_ATTRIBUTE]: "" }} id="composer" />
      {menu && (
        <ContextMenu
          message={messages[0]!}
          self={false}
          point={menu}
          run={() => undefined}
          close={() => setMenu(null)}
        />
      )}
      {overlay && <div class="lightbox" />}
    </>
  );
}

const list = () => document.querySelector<HTMLElement>(".msg-list")!;
const distanceFromEnd = () => list().scrollHeight - list().scrollTop - list().clientHeight;
const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// A long conversation list in a box of its own at the window's right, mounted by its first step.
const conversations = (count: number): Conversation[] =>
  Array.from({ length: count }, (_, i) => ({ conversationID: `c${i}`, showName: `Contact ${i}` }));
const listBox = document.createElement("div");
listBox.style.cssText = "position: fixed; top: 0; right: 0; width: 260px; height: 400px; display: flex";
let menuFor = "";
function showConversations(list: Conversation[]): void {
  render(
    <ConversationList
      list={list}
      activeID="c250"
      isChannel={() => false}
      previewOf={(conversation) => `preview of ${conversation.conversationID}`}
      open={() => undefined}
      openMenu={(conversation) => (menuFor = conversation.conversationID)}
      empty={<p class="conv-empty">none</p>}
    />,
    listBox,
  );
}
const conversationList = () => listBox.querySelector<HTMLElement>(".conv-list")!;
// What the list shows: the rows drawn, and the conversations wholly or partly in view.
function listView() {
  const box = conversationList().getBoundingClientRect();
  const rows = [...listBox.querySelectorAll<HTMLElement>(".conv-row")];
  const inView = rows
    .filter((row) => {
      const r = row.getBoundingClientRect();
      return r.bottom > box.top && r.top < box.bottom;
    })
    .map((row) => row.dataset.conversationId);
  return {
    drawn: rows.length,
    inView,
    active: listBox.querySelector<HTMLElement>(".conv-row--active")?.dataset.conversationId ?? "",
    scrollHeight: conversationList().scrollHeight,
    rowHeight: rows[0]?.getBoundingClientRect().height ?? 0,
    menuFor,
  };
}

// The view moved by exactly what was scrolled: the row in the middle of the view stands `scrolled` lower.
function middleRow(): { id: string; top: number } | null {
  const box = list().getBoundingClientRect();
  const middle = (box.top + box.bottom) / 2;
  const row = [...list().querySelectorAll<HTMLElement>(".msg-row")].find((r) => {
    const b = r.getBoundingClientRect();
    return b.top <= middle && b.bottom > middle;
  });
  return row ? { id: row.dataset.msgId!, top: row.getBoundingClientRect().top } : null;
}

// Messages whose content is wider than any thread: a reply to a long five-line message, unbroken words
// and addresses, CJK text, a run of emoji, a long file name and a preformatted line; each sent by the peer
// and by the own user.
const LONG_LINE = "a reply to this long line should never make the bubble wider than the thread ".repeat(4);
const wideBodies: Omit<Message, "clientMsgID" | "sendID">[] = [
  {
    contentType: 114,
    quoteElem: {
      text: "the reply's own text",
      quoteMessage: {
        senderNickname: "Ada",
        contentType: 101,
        textElem: { content: `${LONG_LINE}\n`.repeat(5) },
      },
    },
  },
  { contentType: 101, textElem: { content: "unbroken".repeat(60) } },
  { contentType: 101, textElem: { content: `https://example.com/${"path/".repeat(60)}` } },
  { contentType: 101, textElem: { content: "漢字かな混じりの長い文章".repeat(30) } },
  { contentType: 101, textElem: { content: "😀🎉👍🏽🇯🇵".repeat(60) } },
  {
    contentType: 105,
    fileElem: {
      sourceUrl: "https://files.example/f",
      fileName: `${"report".repeat(40)}.pdf`,
      fileSize: 1536,
    },
  },
  {
    contentType: 101,
    textElem: { content: "preformatted".repeat(40) },
    ex: JSON.stringify({ entities: [{ type: "pre", offset: 0, length: 480 }] }),
  },
  { contentType: 106, atTextElem: { text: `@someone ${"mention".repeat(60)}` } },
  { contentType: 107, mergeElem: { title: "history".repeat(40), abstractList: ["line".repeat(80)] } },
  { contentType: 110, customElem: { description: "described".repeat(50) } },
];
const wideMessages = (): Message[] =>
  [SELF, "peer"].flatMap((sendID) =>
    wideBodies.map((body, i) => ({
      ...body,
      clientMsgID: `wide-${sendID}-${i}`,
      sendID,
      senderNickname: sendID === SELF ? "" : "peer ".repeat(30),
      sendTime: Date.now(),
      status: 2,
    })),
  );
// A picture of the given shape, as its own sending echo holds it: the source's own size, and the 640 × 640
// rendition the snapshot asks of the store.
async function pictureMessage(n: number, width: number, height: number, caption = ""): Promise<Message> {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  canvas.getContext("2d")!.fillRect(0, 0, width, height);
  const blob = await new Promise<Blob>((done) => canvas.toBlob((made) => done(made!), "image/png"));
  const url = URL.createObjectURL(blob);
  return {
    clientMsgID: `picture-${n}`,
    sendID: SELF,
    sendTime: Date.now(),
    contentType: 102,
    status: 2,
    pictureElem: {
      sourcePicture: { url, type: "image/png", width, height },
      bigPicture: { url, type: "image/png", width, height },
      snapshotPicture: { url, width: 640, height: 640 },
    },
    ...(caption === "" ? {} : { ex: JSON.stringify({ caption }) }),
  };
}
// Shows the messages, once their pictures are decoded and laid out.
async function showDecoded(shown: Message[]): Promise<void> {
  setMessages(() => shown);
  await frames();
  for (const image of list().querySelectorAll<HTMLImageElement>(".media-picture img"))
    await image.decode().catch(() => undefined);
  await frames();
}
const overlap = (a: DOMRect, b: DOMRect) =>
  a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const within = (inner: DOMRect, outer: DOMRect) =>
  inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;

const steps: Record<string, (argument?: unknown) => Promise<unknown>> = {
  async longThread() {
    oldest = 1_000;
    setMessages(() => varied(1_000, 300));
    await frames();
    await frames();
    return { distance: Math.round(distanceFromEnd()), drawn: list().querySelectorAll(".msg-row").length };
  },
  // Forty rows at the end of the list, 1,000 older ones to load.
  async shortThread() {
    oldest = 1_000;
    setMessages(() => varied(1_000, 40));
    await frames();
    list().scrollTop = list().scrollHeight;
    await frames();
    return { distance: Math.round(distanceFromEnd()), drawn: list().querySelectorAll(".msg-row").length };
  },
  // From far up a long thread to another long one: how far from its end the rows drawn lie (in messages).
  async switchConversation() {
    list().scrollTop -= 5_000;
    await frames();
    rowsDrawn();
    setConversation("d");
    setMessages(() => varied(2_000, 300));
    await frames();
    await frames();
    const drawn = rowsDrawn().map((id) => 2_299 - Number(id.slice(1)));
    return { farthest: Math.max(...drawn), distance: Math.round(distanceFromEnd()) };
  },
  // At the end, messages of one to five lines coming in one at a time: the rows drawn for each, and where
  // the view ends.
  async incomingRows() {
    list().scrollTop = list().scrollHeight;
    await frames();
    const drawn: number[] = [];
    for (let n = 0; n < 12; n++) {
      rowsDrawn();
      setMessages((held) => [...held, message(next++, "peer", 1 + (n % 5))]);
      await frames();
      await frames();
      drawn.push(rowsDrawn().length);
    }
    return { drawn, distance: Math.round(distanceFromEnd()) };
  },
  // Up 300 px a frame through the loaded rows and older pages, until the oldest loaded is `until` (three
  // pages of a long thread); the largest error of the view.
  async readBack(until = 880) {
    let worst = 0;
    for (let frame = 0; frame < 400 && oldest > (until as number); frame++) {
      const before = middleRow();
      const scrolled = Math.min(300, list().scrollTop);
      list().scrollTop -= scrolled;
      await frames();
      const after = before && document.querySelector<HTMLElement>(`[data-msg-id='${before.id}']`);
      if (before && after)
        worst = Math.max(worst, Math.abs(after.getBoundingClientRect().top - before.top - scrolled));
      // A page that came in while at the top: the rows in view stay where they were.
      if (scrolled === 0) await frames();
    }
    return { worst: Math.round(worst), oldest, drawn: list().querySelectorAll(".msg-row").length };
  },
  // The last older page, asked for near the top; once a load brings nothing, only the top asks again.
  async olderNearTop() {
    oldest = 40;
    olderAsked = 0;
    const asked: number[] = [];
    for (const top of [2_000, 1_900, 1_800, 1_700, 0]) {
      list().scrollTop = top;
      await frames();
      await frames();
      asked.push(olderAsked);
    }
    return { asked, oldest };
  },
  async listMount() {
    setOverlay(false); // a real click must reach the list
    document.body.append(listBox);
    showConversations(conversations(300));
    await frames();
    return listView();
  },
  async listScrollTo250() {
    conversationList().scrollTop = 250 * listView().rowHeight - 100;
    await frames();
    return listView();
  },
  async listScrollEnd() {
    conversationList().scrollTop = conversationList().scrollHeight;
    await frames();
    return listView();
  },
  async listShrink() {
    showConversations(conversations(5));
    await frames();
    return listView();
  },
  async listUnmount() {
    render(null, listBox);
    listBox.remove();
    return null;
  },
  async distance() {
    await frames();
    return Math.round(distanceFromEnd());
  },
  async incoming() {
    setMessages((held) => [...held, message(next++)]);
    await frames();
    return Math.round(distanceFromEnd());
  },
  async own() {
    setMessages((held) => [...held, message(next++, SELF)]);
    await frames();
    return Math.round(distanceFromEnd());
  },
  async scrollAway(distance) {
    list().scrollTop = list().scrollHeight - list().clientHeight - Number(distance);
    list().dispatchEvent(new Event("scroll"));
    await frames();
    return Math.round(distanceFromEnd());
  },
  async grow() {
    const last = list().querySelector<HTMLElement>(".msg-row:last-child .msg-bubble")!;
    last.style.height = "600px";
    await frames();
    await frames();
    return Math.round(distanceFromEnd());
  },
  // The thread's own box shrinks (a line shows under it, the composer grows), then comes back.
  async shrink() {
    const composer = document.getElementById("composer")!;
    composer.style.height = "140px";
    await frames();
    await frames();
    const shrunk = Math.round(distanceFromEnd());
    composer.style.height = "";
    await frames();
    return shrunk;
  },
  // A thread of the given width holding the wide messages: each bubble, and where it is outside the list.
  async wideContent(width) {
    document.getElementById("root")!.style.width = `${Number(width)}px`;
    setMessages(() => wideMessages());
    await frames();
    await frames();
    const box = list().getBoundingClientRect();
    const pane = new DOMRect(box.left, box.top, list().clientWidth, box.height);
    const bubbles = [...list().querySelectorAll<HTMLElement>(".msg-row")].map((row) => {
      const bubble = row.querySelector<HTMLElement>(".msg-bubble")!;
      const rect = bubble.getBoundingClientRect();
      // Content drawn past the bubble's edge (a line that neither wraps nor clips).
      const spills = [...bubble.querySelectorAll<HTMLElement>("*")].some(
        (part) => part.getClientRects().length > 0 && !within(part.getBoundingClientRect(), rect),
      );
      return { id: row.dataset.msgId, inside: within(rect, pane), width: Math.round(rect.width), spills };
    });
    const quotes = [...list().querySelectorAll<HTMLElement>(".msg-quote-text")].map((quote) => {
      // The quoted sender's name above it is one line of the same size.
      const lineHeight = quote.previousElementSibling!.getBoundingClientRect().height;
      const reply = quote.closest(".msg-bubble")!.querySelector<HTMLElement>(".rich-text")!;
      return {
        lines: Math.round(quote.getBoundingClientRect().height / lineHeight),
        clipped: quote.scrollWidth > quote.clientWidth && getComputedStyle(quote).textOverflow === "ellipsis",
        replyShown:
          reply.textContent === "the reply's own text" && within(reply.getBoundingClientRect(), pane),
      };
    });
    return { pane: Math.round(pane.width), bubbles, quotes };
  },
  // Pictures of several shapes, one at a time: each one's box and its image as drawn.
  async pictures(shapes) {
    document.getElementById("root")!.style.width = "800px";
    const boxes = [];
    for (const [n, [width, height]] of (shapes as Array<[number, number]>).entries()) {
      const picture = await pictureMessage(n, width, height);
      setMessages(() => [picture]);
      let image: HTMLImageElement | null = null;
      for (let i = 0; i < 50 && !image; i++) {
        await frames();
        image = list().querySelector<HTMLImageElement>(".media-picture img");
      }
      // Measured once the picture is decoded and laid out, not while it still loads.
      await image?.decode().catch(() => undefined);
      await frames();
      const box = list().querySelector<HTMLElement>(".media-picture")!.getBoundingClientRect();
      const drawn = image!.getBoundingClientRect();
      boxes.push({
        width: Math.round(box.width),
        height: Math.round(box.height),
        image: { width: Math.round(drawn.width), height: Math.round(drawn.height) },
      });
    }
    return boxes;
  },
  // A picture without and with a caption, and a picture and a video larger than the thread shows them:
  // whether the stamp lies over the picture (or video) or the caption.
  async pictureStamps() {
    const shown = [
      await pictureMessage(0, 200, 150),
      await pictureMessage(1, 200, 150, "a caption"),
      await pictureMessage(2, 400, 300),
      {
        clientMsgID: "video-3",
        sendID: SELF,
        sendTime: Date.now(),
        contentType: 104,
        status: 2,
        videoElem: { videoUrl: "https://files.example/v.mp4", snapshotWidth: 400, snapshotHeight: 300 },
      },
    ];
    await showDecoded(shown);
    return shown.map((message) => {
      const row = list().querySelector(`[data-msg-id='${message.clientMsgID}']`)!;
      const picture = row.querySelector(".media-picture, .media-video")!.getBoundingClientRect();
      const stamp = row.querySelector(".msg-stamp")!.getBoundingClientRect();
      const caption = row.querySelector(".rich-text--caption")?.getBoundingClientRect();
      // Wholly on the picture, in its lower right corner.
      const corner =
        stamp.left >= picture.left &&
        stamp.top >= picture.top &&
        picture.right - stamp.right >= 0 &&
        picture.right - stamp.right <= 12 &&
        picture.bottom - stamp.bottom >= 0 &&
        picture.bottom - stamp.bottom <= 12;
      return {
        inCorner: corner,
        overPicture: overlap(stamp, picture),
        overCaption: caption ? overlap(stamp, caption) : null,
      };
    });
  },
  // Pictures with a caption, each as [width, height, caption]: how the bubble, the caption and the stamp lie
  // against the picture.
  async captionedPictures(shapes) {
    document.getElementById("root")!.style.width = "800px";
    const shown = await Promise.all(
      (shapes as Array<[number, number, string]>).map(([width, height, caption], n) =>
        pictureMessage(n, width, height, caption),
      ),
    );
    await showDecoded(shown);
    return shown.map((message) => {
      const row = list().querySelector(`[data-msg-id='${message.clientMsgID}']`)!;
      const picture = row.querySelector(".media-picture")!.getBoundingClientRect();
      const bubble = row.querySelector(".msg-bubble")!.getBoundingClientRect();
      const stamp = row.querySelector(".msg-stamp")!.getBoundingClientRect();
      const lines = [...row.querySelector(".rich-text--caption")!.getClientRects()];
      const last = lines.at(-1)!;
      const inside = (box: DOMRect) => box.left >= picture.left && box.right <= picture.right + 0.5;
      return {
        bubbleWidth: Math.round(bubble.width) - Math.round(picture.width),
        captionInset: lines.every((line) => inside(line) && line.left > picture.left),
        stampInside: inside(stamp) && stamp.top >= picture.bottom,
        stampClear: lines.every((line) => !overlap(stamp, line)),
        stampBeside: stamp.top < last.bottom && stamp.bottom > last.top,
      };
    });
  },
  async menuInCorner() {
    openMenuAt(innerWidth - 5, innerHeight - 5);
    await frames();
    const box = document.querySelector(".context-menu")!.getBoundingClientRect();
    return { right: innerWidth - box.right, bottom: innerHeight - box.bottom, left: box.left, top: box.top };
  },
  async focused() {
    return document.activeElement?.id ?? "";
  },
};
(globalThis as Record<string, unknown>).runStep = (name: string, argument?: unknown) =>
  steps[name]!(argument);

startFocusRules();
render(<Thread />, document.getElementById("root")!);
