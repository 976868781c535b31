// A thread laid out as a browser would, for component tests: every item of the message list is `ROW_PX`
// high, the list shows `view.height` px of it (none while hidden), and its scroll position stays within
// what the rows allow, also when they shrink under it.

export const ROW_PX = 50;

const PROPERTIES = ["clientHeight", "scrollHeight", "scrollTop", "offsetTop", "offsetHeight"] as const;

export function layOutThreads() {
  const view = { height: 600 };
  const tops = new WeakMap<Element, number>();
  const isList = (element: Element) => element.classList.contains("msg-list");
  const isItem = (element: Element) => !!element.parentElement?.classList.contains("msg-list-content");
  const rowsHeight = (list: Element) => {
    const content = list.querySelector<HTMLElement>(".msg-list-content");
    if (!content) return 0;
    const padding =
      (parseFloat(content.style.paddingTop) || 0) + (parseFloat(content.style.paddingBottom) || 0);
    return content.children.length * ROW_PX + padding;
  };
  const furthest = (list: Element) => Math.max(0, rowsHeight(list) - view.height);
  const clamp = (list: Element, top: number) => Math.min(Math.max(0, top), furthest(list));
  const own = PROPERTIES.map((name) => Object.getOwnPropertyDescriptor(HTMLElement.prototype, name));
  Object.defineProperties(HTMLElement.prototype, {
    clientHeight: {
      configurable: true,
      get(this: HTMLElement) {
        return isList(this) ? view.height : 0;
      },
    },
    scrollHeight: {
      configurable: true,
      get(this: HTMLElement) {
        return isList(this) ? Math.max(view.height, rowsHeight(this)) : 0;
      },
    },
    offsetHeight: {
      configurable: true,
      get(this: HTMLElement) {
        return isItem(this) ? ROW_PX : 0;
      },
    },
    // From the content's top: its padding, then the items before.
    offsetTop: {
      configurable: true,
      get(this: HTMLElement) {
        if (!isItem(this)) return 0;
        const content = this.parentElement!;
        return (parseFloat(content.style.paddingTop) || 0) + [...content.children].indexOf(this) * ROW_PX;
      },
    },
    scrollTop: {
      configurable: true,
      get(this: HTMLElement) {
        return isList(this) ? clamp(this, tops.get(this) ?? 0) : 0;
      },
      set(this: HTMLElement, top: number) {
        if (isList(this)) tops.set(this, clamp(this, top));
      },
    },
  });
  return {
    view,
    /** The list's distance from its end. */
    fromEnd: (list: HTMLElement) => list.scrollHeight - list.scrollTop - list.clientHeight,
    restore(): void {
      PROPERTIES.forEach((name, i) => {
        const descriptor = own[i];
        if (descriptor) Object.defineProperty(HTMLElement.prototype, name, descriptor);
        else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
      });
    },
  };
}
