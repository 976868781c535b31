import { useEffect, useRef, useState } from "preact/hooks";
import { EMOJI_CATEGORIES } from "./emoji";

// A grid of one category and the category tabs below it; picking keeps it open, a press outside closes.
export function EmojiPicker({ pick, close }: { pick: (emoji: string) => void; close: () => void }) {
  const [category, setCategory] = useState(0);
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      if (panel.current && !panel.current.contains(event.target as Node)) closeRef.current();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, []);
  const current = EMOJI_CATEGORIES[category]!;
  return (
    <div class="emoji-picker" ref={panel}>
      <div class="emoji-grid">
        {current.entries.map((emoji, index) => (
          <button key={index} class="emoji" onClick={() => pick(emoji)}>
            {emoji}
          </button>
        ))}
      </div>
      <div class="emoji-tabs">
        {EMOJI_CATEGORIES.map((entry, index) => (
          <button
            key={index}
            class={index === category ? "emoji-tab active" : "emoji-tab"}
            title={entry.name}
            aria-label={entry.name}
            onClick={() => setCategory(index)}
          >
            {entry.icon}
          </button>
        ))}
      </div>
    </div>
  );
}
