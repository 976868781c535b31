import { act } from "preact/test-utils";
import { useState } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { translate } from "../i18n/locale";
import { dom, settle } from "../ui/dom.test-support";
import { MessageList } from "./MessageList";
import type { Message } from "./records";
import { layOutThreads } from "./threadGeometry.test-support";

afterEach(() => dom.unmount());

const message = (n: number) =>
  ({
    clientMsgID: `m${n}`,
    sendID: "ada",
    recvID: "me",
    contentType: 101,
    seq: n,
    sendTime: n * 1000,
    content: `m${n}`,
  }) as Message;
const ignore = () => {};
// What the tests' threads share: Ada's chat, nothing selected, no callbacks of interest.
const ADA_THREAD = {
  conversationID: "si_ada_me",
  isGroup: false,
  context: { t: translate, selfID: "me" },
  selectionMode: false,
  selected: new Set<string>(),
  openMenu: ignore,
  toggleSelection: ignore,
  openSafetyNumber: ignore,
  onStick: ignore,
};

it("a page of older messages that could not be loaded says so, and its retry loads it", async () => {
  let messages = [message(3), message(4)];
  const answers: Array<() => void> = [
    () => {
      throw new Error("Network timeout error");
    },
    () => {
      messages = [message(1), message(2), ...messages];
    },
  ];
  let asked = 0;
  const draw = () =>
    dom.mount(<MessageList {...ADA_THREAD} messages={messages} onTop={async () => answers[asked++]?.()} />);
  await draw();
  const list = dom.root.querySelector(".msg-list") as HTMLElement;
  list.scrollTop = 0;
  await act(() => void list.dispatchEvent(new Event("scroll")));
  await settle();
  expect(asked).toBe(1);
  expect(dom.root.querySelector(".older-failed")?.textContent).toContain(
    "Older messages could not be loaded.",
  );

  await dom.click(translate("retry"));
  expect(asked).toBe(2);
  expect(dom.root.querySelector(".older-failed")).toBeNull();
  expect(messages.map((m) => m.clientMsgID)).toEqual(["m1", "m2", "m3", "m4"]);
});

describe("the older page, asked for whenever the view stands at the top", () => {
  let geometry: ReturnType<typeof layOutThreads>;
  const resized: Array<() => void> = [];
  beforeEach(() => {
    geometry = layOutThreads();
    resized.length = 0;
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(private readonly changed: () => void) {
          resized.push(() => this.changed());
        }
        observe(): void {}
        disconnect(): void {}
      },
    );
  });
  afterEach(() => {
    geometry.restore();
    vi.unstubAllGlobals();
  });

  const numbered = (from: number, count: number) =>
    Array.from({ length: count }, (_, i) => message(from + i));
  // A thread whose older pages the test hands out, one per ask: a list of messages, nothing, or a failure.
  async function thread(first: readonly Message[], pages: Array<readonly Message[] | Error>) {
    let show: (update: (held: readonly Message[]) => readonly Message[]) => void = () => undefined;
    const asked = { count: 0 };
    function Thread() {
      const [messages, set] = useState(first);
      show = set;
      return (
        <MessageList
          {...ADA_THREAD}
          messages={messages}
          onTop={async () => {
            const page = pages[asked.count++] ?? [];
            if (page instanceof Error) throw page;
            set((held) => [...page, ...held]);
          }}
        />
      );
    }
    await dom.mount(<Thread />);
    const update = async (change: (held: readonly Message[]) => readonly Message[]) => {
      await act(() => show(change));
      await settle();
    };
    return { asked, update, list: () => dom.root.querySelector<HTMLElement>(".msg-list")! };
  }

  it("asks while a thread is shorter than its view, with no scroll, until a page brings nothing", async () => {
    const { asked, update } = await thread(numbered(20, 3), [numbered(17, 3), numbered(14, 3)]);
    expect(asked.count).toBe(3);
    // Nothing older: a new message at the end asks no more.
    await update((held) => [...held, message(23)]);
    expect(asked.count).toBe(3);
  });

  it("asks once after a page that could not be loaded, and again only by its retry", async () => {
    const { asked, update } = await thread(numbered(20, 3), [new Error("Network timeout error")]);
    expect(asked.count).toBe(1);
    expect(dom.root.querySelector(".older-failed")).not.toBeNull();
    await update((held) => [...held, message(23)]);
    // The same messages read: their records change, not what is asked for.
    await update((held) => held.map((m) => ({ ...m, isRead: true })));
    expect(asked.count).toBe(1);
    await dom.click(translate("retry"));
    expect(asked.count).toBe(2);
  });

  it("asks when the messages under a view standing at the top are swapped for others", async () => {
    const { asked, update, list } = await thread(numbered(100, 30), []);
    expect(geometry.fromEnd(list())).toBe(0);
    list().scrollTop = 0;
    await act(() => void list().dispatchEvent(new Event("scroll")));
    await settle();
    // Nothing before the first: the top asks no more for it.
    expect(asked.count).toBe(1);
    await update(() => numbered(110, 30));
    expect(list().scrollTop).toBe(0);
    expect(asked.count).toBe(2);
  });

  it("asks when a short thread's list is laid out only after it was drawn", async () => {
    geometry.view.height = 0;
    const { asked } = await thread(numbered(20, 3), []);
    expect(asked.count).toBe(0);
    geometry.view.height = 600;
    await act(() => resized.forEach((changed) => changed()));
    await settle();
    expect(asked.count).toBe(1);
  });
});
