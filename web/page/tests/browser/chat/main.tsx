// The thread in a real browser: a message list of tall rows, a stand-in composer, the focus rules and the
// message menu, driven by named steps from the test.
import { render } from "preact";
import { useState } from "preact/hooks";
import { COMPOSER_INPUT_ATTRIBUTE } from "../../../src/chat/composerSlot";
import { ContextMenu } from "../../../src/chat/ContextMenu";
import { startFocusRules } from "../../../src/chat/focusRules";
import { MessageList } from "../../../src/chat/MessageList";
import "../../../src/chat/chat.css";
import type { Message } from "../../../src/chat/records";

const SELF = "me";
const message = (n: number, sendID = "peer"): Message => ({
  clientMsgID: `m${n}`,
  sendID,
  sendTime: Date.now(),
  contentType: 101,
  status: 2,
  textElem: { content: `message ${n}\n`.repeat(3) },
});

let setMessages: (update: (held: Message[]) => Message[]) => void = () => undefined;
let openMenuAt: (x: number, y: number) => void = () => undefined;
let next = 40;

function Thread() {
  const [messages, set] = useState<Message[]>(() => Array.from({ length: 40 }, (_, i) => message(i)));
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [overlay, setOverlay] = useState(false);
  setMessages = set;
  openMenuAt = (x, y) => setMenu({ x, y });
  (globalThis as Record<string, unknown>).setOverlay = setOverlay;
  return (
    <>
      <button id="elsewhere">elsewhere</button>
      <div style={{ flex: 1, display: "flex", flexDirection: "column", minHeight: 0 }}>
        <MessageList
          conversationID="c"
          messages={messages}
          isGroup={false}
          context={{ t: (key) => key, selfID: SELF }}
          selectionMode={false}
          selected={new Set()}
          openMenu={(_m, _s, x, y) => setMenu({ x, y })}
          toggleSelection={() => undefined}
          openSafetyNumber={() => undefined}
          onStick={() => undefined}
          onTop={async () => undefined}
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

const steps: Record<string, () => Promise<unknown>> = {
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
  async scrollUp() {
    list().scrollTop = list().scrollHeight - list().clientHeight - 400;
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
(globalThis as Record<string, unknown>).runStep = (name: string) => steps[name]!();

startFocusRules();
render(<Thread />, document.getElementById("root")!);
