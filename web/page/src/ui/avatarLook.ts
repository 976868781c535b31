export const AVATAR_PALETTE = [
  "#7c5cfc",
  "#f0568c",
  "#ff8a3d",
  "#f5b400",
  "#22b07d",
  "#2aa9e0",
  "#5a6ff0",
  "#c159e6",
  "#e05252",
  "#12b5a5",
] as const;

// The letter and background of an avatar without a picture: the same name always gets the same colour.
export function avatarLetter(name: string): string {
  const first = Array.from(name)[0];
  return first === undefined ? "?" : first.toUpperCase();
}

export function avatarColor(name: string): string {
  const text = name === "" ? "?" : name;
  let hash = 0;
  for (let i = 0; i < text.length; i++) hash = (Math.imul(hash, 31) + text.charCodeAt(i)) >>> 0;
  return AVATAR_PALETTE[hash % AVATAR_PALETTE.length]!;
}
