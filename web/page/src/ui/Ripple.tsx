import { useEffect } from "preact/hooks";

// Attaches a growing, fading circle to the button under every pointer press in the document.
export function attachRipple(target: Document = document): () => void {
  const onPress = (event: PointerEvent) => {
    const origin = event.target instanceof Element ? event.target : null;
    const button = origin?.closest("button");
    if (!button || button.disabled || button.hasAttribute("data-no-ripple")) return;
    const box = button.getBoundingClientRect();
    const size = Math.max(box.width, box.height);
    const ripple = target.createElement("span");
    ripple.className = "ripple";
    ripple.style.width = ripple.style.height = `${size}px`;
    ripple.style.left = `${event.clientX - box.left - size / 2}px`;
    ripple.style.top = `${event.clientY - box.top - size / 2}px`;
    ripple.addEventListener("animationend", () => ripple.remove());
    button.appendChild(ripple);
  };
  target.addEventListener("pointerdown", onPress);
  return () => target.removeEventListener("pointerdown", onPress);
}

export function Ripple() {
  useEffect(() => attachRipple(), []);
  return null;
}
