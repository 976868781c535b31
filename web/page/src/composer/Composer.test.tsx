import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { conversationStore } from "../chat/page";
import { errorText } from "../errorText";
import type { FakeCore } from "../core/fakeCore.test-support";
import { installFakeCore } from "../login/loginFakes.test-support";
import { dom, settle } from "../ui/dom.test-support";
import { setLocale, type LocaleSetting } from "../i18n/locale";
import { Composer, ErrorLine } from "./Composer";
import { composer } from "./page";
import { FailedSend } from "./send";

const ADA = { conversationID: "si_ada_me", conversationType: 1, userID: "ada", showName: "Ada" };

// The page's own composer over a fake core whose messages are made of the text and sent as they are.
let core: FakeCore;
beforeEach(() => {
  core = installFakeCore();
  let made = 0;
  core
    .on("createTextMessage", (text) => [
      JSON.stringify({ clientMsgID: `m${++made}`, contentType: 101, textElem: { content: text } }),
    ])
    .on("sendMessage", (message) => JSON.stringify({ ...JSON.parse(String(message)), status: 2 }))
    .on("changeInputStates", () => "");
  conversationStore.upsertConversations([ADA]);
  conversationStore.setCurrentConversation(ADA);
});
afterEach(() => {
  dom.unmount();
  conversationStore.reset();
  composer.reset();
  act(() => composer.store.set({ text: "", busy: false, error: "" }));
  core.uninstall();
});

const sendButton = () => dom.root.querySelector<HTMLButtonElement>(".composer-send")!;
const input = () => dom.root.querySelector<HTMLTextAreaElement>("[data-composer-input]")!;
const made = () => core.calls.filter((call) => call.name === "createTextMessage").map((call) => call.args[0]);

async function pressEnter(): Promise<void> {
  await act(
    () =>
      void input().dispatchEvent(
        new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }),
      ),
  );
  await settle();
}

describe("the composer's Send button and Enter", () => {
  it("agree: while a file goes out neither sends, and both do once it is done", async () => {
    await dom.mount(<Composer conversation={ADA} />);
    await dom.type("[data-composer-input]", "hello");
    act(() => composer.store.set({ busy: true }));
    await settle();
    expect(sendButton().disabled).toBe(true);
    await pressEnter();
    expect(made()).toEqual([]);
    expect(input().value).toBe("hello");

    act(() => composer.store.set({ busy: false }));
    await settle();
    expect(sendButton().disabled).toBe(false);
    await pressEnter();
    expect(made()).toEqual(["hello"]);
  });
});

describe("the error line", () => {
  it("says in words that a file's upload stopped, never its address", async () => {
    await dom.mount(<ErrorLine />);
    act(() =>
      composer.setError(
        "Network timeout error PUT http://127.0.0.1:10002/object/part/u1/1 moved nothing for 10000 ms (code 10001)",
      ),
    );
    await settle();
    expect(dom.root.querySelector(".composer-error span")?.textContent).toBe(
      "Message failed: The file could not be uploaded: the connection stopped. Resend to try again.",
    );
  });
});

describe("the error line in both languages", () => {
  afterEach(() => setLocale("en"));

  // The core's failure of a send that gave up on a dead link, and of a post a channel keeps to its admins.
  const gaveUp = {
    errCode: 10001,
    errMsg:
      "Network timeout error — the link came back but did not sync in time, so the message was not sent again",
  };
  const unsent = new FailedSend(errorText(gaveUp), { clientMsgID: "m1", status: 3 });
  const refused = new FailedSend(errorText({ errCode: 1002, errMsg: "NoPermissionError" }), {
    clientMsgID: "m2",
    status: 3,
  });
  it.each<[string, LocaleSetting, unknown, string]>([
    ["a message a dead link left unsent", "en", unsent, "No connection to the server. Resend to try again."],
    ["a message a dead link left unsent", "zh-Hans", unsent, "未连接到服务器。请重新发送。"],
    ["a post a channel refused", "en", refused, "You cannot post in this channel. Only its admins can post."],
    ["a post a channel refused", "zh-Hans", refused, "你无法在此频道发言。只有管理员可以发言。"],
    // No message was left unsent (a chat that could not be opened): the core's own line, with its code.
    ["another failure of the link", "en", gaveUp, errorText(gaveUp)],
  ])("%s (%s)", async (_case, language, failure, shown) => {
    setLocale(language);
    await dom.mount(<ErrorLine />);
    act(() => composer.showFailure(failure));
    await settle();
    const said = language === "en" ? "Message failed" : "消息发送失败";
    expect(dom.root.querySelector(".composer-error span")?.textContent).toBe(`${said}: ${shown}`);
  });
});
