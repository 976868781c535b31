// Numbered commits of a small file, each block filled with its commit's number, and what the file
// holds after the first N of them: a store that keeps whole commits in order holds one such state.
import type { FileChanges } from "../../src/fileImage.js";

export const LOG_PATH = "/sql/logged.sqlite";
const BLOCK = 8192;

/**
 * Commit n writes block 0 and one more, up to block 13 (two stored chunks); every sixth first cuts
 * the file to two blocks.
 */
export function loggedCommits(count: number): FileChanges[] {
  const commits: FileChanges[] = [];
  let size = 0;
  for (let number = 1; number <= count; number++) {
    const cut = number % 6 === 0;
    const other = cut ? 1 : (number % 5) * 3 + 1;
    const blocks = new Map([0, other].map((index) => [index * BLOCK, new Uint8Array(BLOCK).fill(number)]));
    const after = cut ? 2 * BLOCK : Math.max(size, (other + 1) * BLOCK);
    commits.push({ blocks, previousSize: size, size: after });
    size = after;
  }
  return commits;
}

/** The file after the first `count` commits: its size, and each block's number by offset. */
export function fileAfter(count: number): { size: number; blocks: Record<number, number> } {
  const blocks = new Map<number, number>();
  let size = 0;
  for (const changes of loggedCommits(count)) {
    for (const offset of blocks.keys()) if (offset >= changes.size) blocks.delete(offset);
    for (const [offset, data] of changes.blocks) blocks.set(offset, data[0]!);
    size = changes.size;
  }
  return { size, blocks: Object.fromEntries([...blocks].sort(([a], [b]) => a - b)) };
}
