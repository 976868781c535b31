// A file held in memory as fixed-size blocks, fetched from its store as they are first needed, with the
// blocks changed since the last commit: a commit hands over exactly what changed. Blocks the store holds
// as they are (clean ones) may be dropped, the least recently used first, and are fetched again when read.

/** What changed in a file since its last commit: blocks by byte offset, and the size before and after. */
export interface FileChanges {
  blocks: Map<number, Uint8Array>;
  previousSize: number;
  size: number;
}

/** A byte range of a file, [from, to). */
export type Run = readonly [number, number];

export class FileImage {
  private readonly blocks = new Map<number, Uint8Array>();
  private readonly changed = new Set<number>();
  /** Blocks handed to the store and not yet held by it, with the number of commits holding each. */
  private readonly unstored = new Map<number, number>();
  /** Blocks whose stored copy is no longer needed: fetched already, or past a truncation. */
  private readonly settled = new Set<number>();
  private storedSize: number;
  /** The store may hold blocks below this index only (a truncation lowers it before any commit). */
  private storedBlocks: number;

  /**
   * `blockSize` 0 takes the size of the first block fetched or written (a database's page size). Past
   * `cleanBytes` of clean blocks the least recently used go (a file that is never stored keeps them all).
   */
  constructor(
    private blockSize: number,
    private fileSize = 0,
    private readonly cleanBytes = Infinity,
  ) {
    this.storedSize = fileSize;
    this.storedBlocks = Infinity;
  }

  get size(): number {
    return this.fileSize;
  }

  get hasChanges(): boolean {
    return this.changed.size > 0 || this.storedSize !== this.fileSize;
  }

  /** The byte offset of the first block that a read of `length` bytes at `offset` must fetch first. */
  missing(offset: number, length: number): number | undefined {
    if (this.blockSize === 0) return this.storedSize > 0 && !this.settled.has(0) ? 0 : undefined;
    const end = Math.min(offset + length, this.storedSize);
    for (let index = Math.floor(offset / this.blockSize); index * this.blockSize < end; index++) {
      if (!this.blocks.has(index) && this.needsFetch(index)) return index * this.blockSize;
    }
    return undefined;
  }

  /** Takes the stored blocks fetched for the byte ranges `runs`; blocks held already are newer and stay. */
  fetched(blocks: Map<number, Uint8Array>, runs: readonly Run[]): void {
    for (const [offset, data] of blocks) {
      if (this.blockSize === 0) this.blockSize = data.byteLength;
      const index = Math.floor(offset / this.blockSize);
      if (this.blocks.has(index) || this.settled.has(index)) continue;
      if (data.byteLength === this.blockSize && offset === index * this.blockSize)
        this.blocks.set(index, data);
      else this.copyIn(data, offset, false);
    }
    if (this.blockSize === 0) return void this.settled.add(0);
    for (const [from, to] of runs) {
      for (let index = Math.floor(from / this.blockSize); index * this.blockSize < to; index++)
        this.settled.add(index);
    }
    this.dropClean();
  }

  /** Fills `into` from `offset` (the blocks must have been fetched); past the end it fills zeros and answers false. */
  read(into: Uint8Array, offset: number): boolean {
    into.fill(0);
    // No block size yet means no block either: a size without blocks reads as zeros.
    const end = this.blockSize === 0 ? offset : Math.min(offset + into.byteLength, this.fileSize);
    for (let at = offset; at < end;) {
      const index = Math.floor(at / this.blockSize);
      const within = at - index * this.blockSize;
      const count = Math.min(this.blockSize - within, end - at);
      const block = this.blocks.get(index);
      if (block !== undefined) {
        into.set(block.subarray(within, within + count), at - offset);
        // The most recently read go last, so that dropping starts with the others.
        this.blocks.delete(index);
        this.blocks.set(index, block);
      }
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
    this.storedBlocks = Math.min(this.storedBlocks, firstGone);
    for (const index of [...this.blocks.keys()]) {
      if (index >= firstGone) {
        this.blocks.delete(index);
        this.changed.delete(index);
      }
    }
    // A block cut in two keeps zeros past the new end, as a file grown again would read. (SQLite cuts
    // databases at page ends, so a cut block not fetched yet does not occur.)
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

  /**
   * The changes answered by `changes()` are handed to the store; nothing was written in between. Their
   * blocks stay until `stored` says the store holds them: fetched before that, they would read older.
   */
  committed(changes: FileChanges): void {
    this.changed.clear();
    this.storedSize = changes.size;
    this.storedBlocks = Infinity;
    this.forEachIndex(changes, (index) => this.unstored.set(index, (this.unstored.get(index) ?? 0) + 1));
    this.dropClean();
  }

  /** The store holds the changes handed over by `committed`. */
  stored(changes: FileChanges): void {
    this.forEachIndex(changes, (index) => {
      const left = (this.unstored.get(index) ?? 1) - 1;
      if (left > 0) this.unstored.set(index, left);
      else this.unstored.delete(index);
    });
    this.dropClean();
  }

  private forEachIndex(changes: FileChanges, visit: (index: number) => void): void {
    for (const offset of changes.blocks.keys()) visit(Math.floor(offset / this.blockSize));
  }

  /** Drops the least recently used clean blocks past the limit; they are fetched again when read. */
  private dropClean(): void {
    const pinned = (index: number) => this.changed.has(index) || this.unstored.has(index);
    if (this.blocks.size * this.blockSize <= this.cleanBytes) return;
    let excess = -this.cleanBytes;
    for (const index of this.blocks.keys()) if (!pinned(index)) excess += this.blockSize;
    for (const index of this.blocks.keys()) {
      if (excess <= 0) return;
      if (pinned(index)) continue;
      this.blocks.delete(index);
      this.settled.delete(index);
      excess -= this.blockSize;
    }
  }

  private needsFetch(index: number): boolean {
    return index < this.storedBlocks && index * this.blockSize < this.storedSize && !this.settled.has(index);
  }

  private copyIn(data: Uint8Array, offset: number, mark: boolean): void {
    if (this.blockSize === 0) this.blockSize = data.byteLength;
    for (let at = offset; at < offset + data.byteLength;) {
      const index = Math.floor(at / this.blockSize);
      const within = at - index * this.blockSize;
      const count = Math.min(this.blockSize - within, offset + data.byteLength - at);
      let block = this.blocks.get(index);
      if (block === undefined && mark && count !== this.blockSize && this.needsFetch(index)) {
        // Its other bytes are in the store only (SQLite writes a database's pages whole, so this is a fault).
        throw new Error(`part of block ${index} written before it was fetched`);
      }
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
