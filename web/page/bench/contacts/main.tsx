// The contacts list in Chromium: letter sections of 2,000 friends and the screen's first render, each
// beside a floor measured the same way (a plain sort of the same keys; the same rows without sections).
import { render } from "preact";
import { createContactsStore } from "../../src/contacts/contactsStore";
import { ContactsScreen } from "../../src/contacts/ContactsScreen";
import { friendKey, type Friend } from "../../src/contacts/records";
import { compareKeys, sectionsByLetter } from "../../src/contacts/sections";
import "../../src/styles.css";
import "../../src/chat/chat.css";

const SURNAMES = [
  ..."王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭萧田董袁潘蒋蔡余杜叶程苏魏吕丁任沈姚卢",
];
const GIVEN = [..."伟芳娜敏静丽强磊军洋勇艳杰娟涛明超秀霞平刚桂"];
const LATIN = [
  "Alice",
  "bob",
  "Chen",
  "dana",
  "Émile",
  "Farid",
  "gus",
  "Hana",
  "Ivo",
  "Jun",
  "Kai",
  "lena",
  "Mia",
  "Noor",
  "Omar",
  "Pia",
  "Quinn",
  "Ravi",
  "Sami",
  "Tao",
  "Uma",
  "Vera",
  "Wei",
  "Xia",
  "Yuki",
  "Zoe",
  "3po",
  "_x",
];

// Half Chinese, half Latin names, with a number so no two are alike.
function friends(count: number): Friend[] {
  return Array.from({ length: count }, (_, n) => {
    const nickname =
      n % 2 === 0
        ? `${SURNAMES[n % SURNAMES.length]}${GIVEN[(n * 7) % GIVEN.length]}${n}`
        : `${LATIN[n % LATIN.length]} ${n}`;
    return { userID: `u${n}`, nickname, faceURL: "", remark: "" };
  });
}

function median(times: number[]): number {
  return [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)]!;
}

function time(rounds: number, work: () => void): number {
  work(); // warm-up
  const times: number[] = [];
  for (let round = 0; round < rounds; round++) {
    const start = performance.now();
    work();
    times.push(performance.now() - start);
  }
  return median(times);
}

const root = document.getElementById("root")!;
const list = friends(2000);
let lastSplit = "";
const nav = { openUserChat: async () => undefined, openGroupChat: async () => undefined };

function renderScreen(): void {
  const contacts = createContactsStore({
    client: () => ({}) as never,
    selfID: () => "me",
    platformSearch: () => null,
  });
  contacts.setFriends(list);
  const start = performance.now();
  render(<ContactsScreen contacts={contacts} nav={nav} selfID="me" />, root);
  const rendered = performance.now();
  void root.getBoundingClientRect(); // style and layout, as the first paint needs them
  lastSplit = `script ${(rendered - start).toFixed(1)} ms, layout ${(performance.now() - rendered).toFixed(1)} ms`;
}

function renderPlainRows(): void {
  render(
    <div>
      {[...list]
        .sort((a, b) => compareKeys(friendKey(a), friendKey(b)))
        .map((friend) => (
          <div key={friend.userID}>{friendKey(friend)}</div>
        ))}
    </div>,
    root,
  );
  void root.getBoundingClientRect();
}

const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

const steps: Record<string, () => unknown> = {
  sections: () => ({
    measured: time(15, () => sectionsByLetter(list, friendKey)),
    floor: time(15, () => [...list].sort((a, b) => compareKeys(friendKey(a), friendKey(b)))),
    letters: sectionsByLetter(list, friendKey)
      .map((section) => section.letter)
      .join(""),
  }),
  render: () => {
    const once = (draw: () => void) => () => {
      render(null, root);
      draw();
    };
    const measured = time(7, once(renderScreen));
    return { measured, floor: time(7, once(renderPlainRows)), split: lastSplit };
  },
  // Until every row is in (the rest follows a frame after the first rows), beside the plain rows.
  complete: async () => {
    const times: number[] = [];
    for (let round = 0; round < 5; round++) {
      render(null, root);
      await frame();
      const start = performance.now();
      renderScreen();
      while (root.querySelectorAll(".contact-row").length < list.length + 2) await frame();
      void root.getBoundingClientRect();
      times.push(performance.now() - start);
    }
    render(null, root);
    await frame();
    return { measured: median(times), floor: time(5, () => (render(null, root), renderPlainRows())) };
  },
};
(globalThis as Record<string, unknown>).runStep = async (name: string) => await steps[name]!();
