import { act } from "preact/test-utils";
import { afterEach, expect, it } from "vitest";
import { translate } from "../i18n/locale";
import { dom, settle } from "../ui/dom.test-support";
import { MessageList } from "./MessageList";
import type { Message } from "./records";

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
    dom.mount(
      <MessageList
        conversationID="si_ada_me"
        messages={messages}
        isGroup={false}
        context={{ t: translate, selfID: "me" }}
        selectionMode={false}
        selected={new Set()}
        openMenu={ignore}
        toggleSelection={ignore}
        openSafetyNumber={ignore}
        onStick={ignore}
        onTop={async () => answers[asked++]?.()}
      />,
    );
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
