import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import type { MessageEntity } from "./entities";
import { RichText } from "./RichText";

let root: HTMLElement;
afterEach(() => root?.remove());

function show(text: string, entities: MessageEntity[] = []): HTMLElement {
  root = document.createElement("div");
  document.body.append(root);
  act(() => render(<RichText text={text} entities={entities} />, root));
  return root;
}

describe("RichText", () => {
  it("renders hostile text as text", () => {
    const corpus = [
      "<script>window.pwned = 1</script>",
      '<img src=x onerror="window.pwned=1">',
      '<a href="javascript:alert(1)">x</a>',
    ];
    for (const text of corpus) {
      const element = show(text, [{ type: "bold", offset: 0, length: 5 }]);
      expect(element.textContent).toBe(text);
      expect(element.querySelector("script, img, a")).toBeNull();
      root.remove();
    }
  });

  it("links only safe targets, opening them in a new window without referrer", () => {
    const element = show("good bad", [
      { type: "link", offset: 0, length: 4, url: "https://ok.example" },
      { type: "link", offset: 5, length: 3, url: "javascript:alert(1)" },
    ]);
    const links = element.querySelectorAll("a");
    expect(links).toHaveLength(1);
    expect(links[0]!.getAttribute("href")).toBe("https://ok.example");
    expect(links[0]!.getAttribute("target")).toBe("_blank");
    expect(links[0]!.getAttribute("rel")).toContain("noreferrer");
    expect(element.textContent).toBe("good bad");
  });

  it("hides a spoiler until it is clicked", () => {
    const element = show("a secret", [{ type: "spoiler", offset: 2, length: 6 }]);
    const spoiler = element.querySelector<HTMLElement>(".rich-spoiler")!;
    expect(spoiler.getAttribute("title")).toBe("Click to reveal");
    act(() => spoiler.click());
    expect(element.querySelector(".rich-spoiler--open")?.textContent).toBe("secret");
  });
});
