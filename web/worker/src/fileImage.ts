// A file held in memory as fixed-size blocks, with the blocks changed since the last commit: reads and
// writes never wait, and a commit hands over exactly what changed.

/** What changed in a file since its last commit: blocks by byte offset, and the size before and after. */
export interface FileChanges {
  blocks: Map<number, Uint8Array>;
  previousSize: number;
  size: number;
}

export class FileImage {
  private readonly blocks = new Map<number, Uint8Array>();
  private readonly changed = new Set<number>();
  private storedSize: number;

  /**
   * `blockSize` 0 takes the size of the first write (a database's page size); `size` and `stored` are
   * the file as it was stored.
   */
  constructor(
    private blockSize: number,
    private fileSize = 0,
    stored: Iterable<readonly [number, Uint8Array]> = [],
  ) {
    this.storedSize = fileSize;
    for (const [offset, data] of stored) this.copyIn(data, offset, false);
  }

  get size(): number {
    return this.fileSize;
  }

  get hasChanges(): boolean {
    return this.changed.size > 0 || this.storedSize !== this.fileSize;
  }

  /** Fills `into` from `offset`; past the end it fills zeros and answers false (a short read). */
  read(into: Uint8Array, offset: number): boolean {
    into.fill(0);
    // No block size yet means no block either: a size without blocks reads as zeros.
    const end = this.blockSize === 0 ? offset : Math.min(offset + into.byteLength, this.fileSize);
    for (let at = offset; at < end;) {
      const index = Math.floor(at / this.blockSize);
      const within = at - index * this.blockSize;
      const count = Math.min(this.blockSize - within, end - at);
      const block = this.blocks.get(index);
      if (block !== undefined) into.set(block.subarray(within, within + count), at - offset);
      at += count;
    }
    return offset + into.byteLength <= this.fileSize;
  }

  write(data: Uint8Array, offset: number): void {
    this.copyIn(data, offset, true);
    this.fileSize = Math.max(this.fileSize, offset + data.byteLength);
  }

  truncate(size: number): void {
    if (size >= this.fileSize) return;
    this.fileSize = size;
    if (this.blockSize === 0) return;
    const firstGone = Math.ceil(size / this.blockSize);
    for (const index of [...this.blocks.keys()]) {
      if (index >= firstGone) {
        this.blocks.delete(index);
        this.changed.delete(index);
      }
    }
    // A block cut in two keeps zeros past the new end, as a file grown again would read.
    const cut = size % this.blockSize;
    const last = this.blocks.get(firstGone - 1);
    if (cut !== 0 && last !== undefined) {
      last.fill(0, cut);
      this.changed.add(firstGone - 1);
    }
  }

  /** The changes since the last commit (copies, so later writes do not reach them). */
  changes(): FileChanges {
    const blocks = new Map<number, Uint8Array>();
    for (const index of [...this.changed].sort((a, b) => a - b)) {
      blocks.set(index * this.blockSize, this.blocks.get(index)!.slice());
    }
    return { blocks, previousSize: this.storedSize, size: this.fileSize };
  }

  /** The changes answered by `changes()` are stored; nothing was written in between. */
  committed(changes: FileChanges): void {
    this.changed.clear();
    this.storedSize = changes.size;
  }

  private copyIn(data: Uint8Array, offset: number, mark: boolean): void {
    if (this.blockSize === 0) this.blockSize = data.byteLength;
    for (let at = offset; at < offset + data.byteLength;) {
      const index = Math.floor(at / this.blockSize);
      const within = at - index * this.blockSize;
      const count = Math.min(this.blockSize - within, offset + data.byteLength - at);
      let block = this.blocks.get(index);
      if (block === undefined) {
        block = new Uint8Array(this.blockSize);
        this.blocks.set(index, block);
      }
      block.set(data.subarray(at - offset, at - offset + count), within);
      if (mark) this.changed.add(index);
      at += count;
    }
  }
}
