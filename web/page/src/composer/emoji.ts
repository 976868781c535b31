// The emoji picker's categories, in order; entries may repeat across and within categories.
export interface EmojiCategory {
  name: string;
  icon: string;
  entries: readonly string[];
}

export const EMOJI_CATEGORIES: readonly EmojiCategory[] = [
  {
    name: "Smileys",
    icon: "😀",
    entries:
      "😀 😁 😂 🤣 😊 😇 🙂 🙃 😉 😌 😍 🥰 😘 😗 😙 😚 😋 😛 😝 😜 🤪 🤨 🧐 🤓 😎 🥳 🤗 🤔 🤭 🤫 😐 😑 😶 😏 😒 🙄 😬 😔 😪 😴 😌 😷 🤒 🤕 🤢 😵 🤯 😕 😟 🙁 😮 😯 😲 😳 🥺 😢 😭 😤 😠 😡 🤬 😱 😨 😰 😥 😓 🤥 😈 👿 💀 💩 🤡 👻 👽 🤖".split(
        " ",
      ),
  },
  {
    name: "Gestures",
    icon: "👍",
    entries:
      "👍 👎 👌 🤌 🤏 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 ☝️ ✋ 🤚 🖐️ 🖖 👋 🤝 👏 🙌 👐 🤲 🙏 💪 🦾 ✍️ 💅 👀 👁️ 👄 🧠 🫀 🦷 👂 👃 👣".split(
        " ",
      ),
  },
  {
    name: "Hearts",
    icon: "❤️",
    entries:
      "❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 ❣️ 💕 💞 💓 💗 💖 💘 💝 💟 ♥️ 💯 💢 💥 💫 💦 💨 🕳️ 💬 💭 🔥".split(" "),
  },
  {
    name: "Animals",
    icon: "🐶",
    entries:
      "🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🐔 🐧 🐦 🐤 🦆 🦅 🦉 🐴 🦄 🐝 🐛 🦋 🐌 🐞 🐢 🐍 🐙 🦑 🦐 🐠 🐟 🐬 🐳 🐋 🦈 🌸 🌹 🌻 🌲 🌵".split(
        " ",
      ),
  },
  {
    name: "Food",
    icon: "🍔",
    entries:
      "🍏 🍎 🍐 🍊 🍋 🍌 🍉 🍇 🍓 🫐 🍈 🍒 🍑 🥭 🍍 🥥 🥝 🍅 🥑 🥦 🌽 🥕 🍞 🧀 🥚 🍗 🍖 🍔 🍟 🍕 🌭 🥪 🌮 🌯 🍜 🍲 🍣 🍱 🍰 🎂 🍦 🍩 🍪 ☕ 🍺".split(
        " ",
      ),
  },
  {
    name: "Activities",
    icon: "⚽",
    entries:
      "⚽ 🏀 🏈 ⚾ 🎾 🏐 🏉 🎱 🏓 🏸 🥅 🏒 🏑 🏏 ⛳ 🎯 🎮 🎲 🎸 🎹 🎺 🎻 🥁 🎤 🎧 🎬 🏆 🥇 🥈 🥉 🚗 ✈️ 🚀 ⛵ 🎉 🎊 🎈 🎁 🎄 ✨ ⭐ 🌟 ☀️ 🌈 ❄️".split(
        " ",
      ),
  },
  {
    name: "Symbols",
    icon: "✅",
    entries:
      "✅ ❌ ❎ ✔️ ☑️ ⭕ 🔴 🟠 🟡 🟢 🔵 🟣 ⚫ ⚪ 🔺 🔻 ❓ ❗ ‼️ ⁉️ ⚠️ 🚫 💲 💰 🎵 🔔 🔒 🔑 ⏰ 📌 📍 🔗 ➡️ ⬅️ ⬆️ ⬇️ 🔄 🆗 🆕 🆒 💤 🎯 🏁 🚩 💡".split(
        " ",
      ),
  },
];

// Puts the emoji in place of the selection (or at the caret) and answers the caret after it. The
// positions are UTF-16 offsets from the text field, so a sequence before the caret stays whole.
export function insertAtCaret(
  text: string,
  emoji: string,
  selectionStart: number,
  selectionEnd: number = selectionStart,
): { text: string; caret: number } {
  const start = Math.max(0, Math.min(selectionStart, selectionEnd, text.length));
  const end = Math.min(text.length, Math.max(selectionStart, selectionEnd));
  return { text: text.slice(0, start) + emoji + text.slice(end), caret: start + emoji.length };
}
