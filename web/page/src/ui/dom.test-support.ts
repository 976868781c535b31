// Component tests' page: one mounted root at a time, with the button, click and typing helpers they share.
import { render, type ComponentChild } from "preact";
import { act } from "preact/test-utils";

export const settle = () => act(async () => await new Promise((resolve) => setTimeout(resolve, 0)));

export const dom = {
  root: document.createElement("div"),
  async mount(node: ComponentChild) {
    dom.root = document.createElement("div");
    document.body.appendChild(dom.root);
    await act(() => render(node, dom.root));
    await settle();
  },
  unmount() {
    render(null, dom.root);
    dom.root.remove();
  },
  buttons: () => [...dom.root.querySelectorAll("button")],
  button: (label: string) => dom.buttons().find((element) => element.textContent?.trim() === label),
  async click(label: string) {
    const target = dom.button(label);
    if (!target) throw new Error(`no button ${label} in ${dom.root.textContent}`);
    await act(() => target.click());
    await settle();
  },
  async type(selector: string, value: string) {
    const input = dom.root.querySelector<HTMLInputElement>(selector);
    if (!input) throw new Error(`no ${selector}`);
    input.value = value;
    await act(() => void input.dispatchEvent(new Event("input", { bubbles: true })));
  },
};
