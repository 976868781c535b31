import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import { Avatar } from "./Avatar";
import { avatarColor } from "./avatarLook";
import { safeFaceUrl } from "./faceUrl";
import { attachRipple } from "./Ripple";

describe("Avatar", () => {
  it("falls back to the letter when the picture fails, and tries a new picture again", async () => {
    const root = document.createElement("div");
    await act(() => render(<Avatar name="bob" faceURL="https://x/broken.png" />, root));
    await act(() => {
      root.querySelector("img")!.dispatchEvent(new Event("error"));
    });
    const fallback = root.querySelector(".avatar-fallback") as HTMLElement;
    expect(fallback.textContent).toBe("B");
    expect(fallback.style.background).toBe(avatarColor("bob"));

    await act(() => render(<Avatar name="bob" faceURL="https://x/new.png" />, root));
    expect(root.querySelector("img")?.getAttribute("src")).toBe("https://x/new.png");

    await act(() => render(<Avatar name="team" group className="avatar-lg" />, root));
    expect(root.querySelector(".avatar-lg.avatar-group svg")).not.toBeNull();
  });
});

describe("face addresses", () => {
  const origin = "zelquin://localhost";
  it.each([
    ["https://cdn.example.org/a.png", "https://cdn.example.org/a.png"],
    ["http://127.0.0.1:10002/object/1", "http://127.0.0.1:10002/object/1"],
    [`blob:${origin}/5f1c`, `blob:${origin}/5f1c`],
    ["blob:https://evil.example/5f1c", null],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["data:image/svg+xml,<svg onload=alert(1)>", null],
    ["zelquin://localhost/secret", null],
    ["", null],
  ])("%j loads as %j", (url, expected) => {
    expect(safeFaceUrl(url, origin)).toBe(expected);
  });

  it("draws the letter for a refused address and sends no referrer for a loaded one", async () => {
    const root = document.createElement("div");
    await act(() => render(<Avatar name="eve" faceURL="file:///etc/passwd" />, root));
    expect(root.querySelector("img")).toBeNull();
    expect(root.textContent).toBe("E");
    await act(() => render(<Avatar name="eve" faceURL="https://x/e.png" />, root));
    expect(root.querySelector("img")?.getAttribute("referrerpolicy")).toBe("no-referrer");
  });
});

describe("Ripple", () => {
  it("adds a circle to enabled buttons only and removes it when its animation ends", () => {
    document.body.innerHTML = "";
    const make = (attributes: string) => {
      const button = document.createElement("button");
      button.innerHTML = "<span>label</span>";
      for (const name of attributes.split(" ").filter(Boolean)) button.setAttribute(name, "");
      button.getBoundingClientRect = () => ({ left: 10, top: 20, width: 80, height: 30 }) as DOMRect;
      document.body.appendChild(button);
      return button;
    };
    const plain = make("");
    const disabled = make("disabled");
    const opted = make("data-no-ripple");
    const detach = attachRipple(document);
    const press = (target: Element) =>
      target.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, clientX: 30, clientY: 25 }));

    press(plain.querySelector("span")!);
    press(disabled);
    press(opted);
    const ripple = plain.querySelector(".ripple") as HTMLElement;
    expect(ripple.style.width).toBe("80px");
    expect(ripple.style.left).toBe("-20px");
    expect(ripple.style.top).toBe("-35px");
    expect(disabled.querySelector(".ripple") ?? opted.querySelector(".ripple")).toBeNull();
    ripple.dispatchEvent(new Event("animationend"));
    expect(plain.querySelector(".ripple")).toBeNull();
    detach();
  });
});
