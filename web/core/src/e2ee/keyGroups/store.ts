// The ".groups" store: per conversation, the generation this device holds (`g`), the step at which it
// entered each generation (`j`, never pruned), the change it staged and submitted (`s`) and the commit
// that last moved its copy (`m`, to tell a fork from the directory's log). The file is
// rewritten whole after every change, conversation ids in byte order; what is in memory stays
// authoritative when a write fails.
import { RecordStore } from "../files.ts";

export type ChangeKind = "found" | "change" | "join";

export interface StagedChange {
  k: ChangeKind;
  g: number;
  f: number;
  h: string;
}

/** The commit that last moved this copy of generation `g` to step `s` (`h`: its hash). */
export interface MovedBy {
  g: number;
  s: number;
  h: string;
}

export interface KeyGroupState {
  g?: number;
  j?: Record<string, number>;
  s?: StagedChange;
  m?: MovedBy;
}

const KINDS = new Set<string>(["found", "change", "join"]);
const isInt = (value: unknown): value is number => typeof value === "number" && Number.isSafeInteger(value);

// A damaged entry reads as far as it is sound.
function readState(raw: unknown): KeyGroupState {
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return {};
  const fields = raw as Record<string, unknown>;
  const state: KeyGroupState = {};
  if (isInt(fields.g) && fields.g > 0) state.g = fields.g;
  if (typeof fields.j === "object" && fields.j !== null && !Array.isArray(fields.j)) {
    const entered: Record<string, number> = {};
    for (const [generation, step] of Object.entries(fields.j as Record<string, unknown>))
      if (/^[1-9][0-9]*$/.test(generation) && isInt(step)) entered[generation] = step;
    if (Object.keys(entered).length > 0) state.j = entered;
  }
  const staged = fields.s as Record<string, unknown> | undefined;
  if (
    typeof staged === "object" &&
    staged !== null &&
    typeof staged.k === "string" &&
    KINDS.has(staged.k) &&
    isInt(staged.g) &&
    isInt(staged.f) &&
    typeof staged.h === "string"
  )
    state.s = { k: staged.k as ChangeKind, g: staged.g, f: staged.f, h: staged.h };
  const moved = fields.m as Record<string, unknown> | undefined;
  if (
    typeof moved === "object" &&
    moved !== null &&
    isInt(moved.g) &&
    isInt(moved.s) &&
    typeof moved.h === "string"
  )
    state.m = { g: moved.g, s: moved.s, h: moved.h };
  return state;
}

const copy = (state: KeyGroupState): KeyGroupState => ({
  ...(state.g ? { g: state.g } : {}),
  ...(state.j ? { j: { ...state.j } } : {}),
  ...(state.s ? { s: { ...state.s } } : {}),
  ...(state.m ? { m: { ...state.m } } : {}),
});

export class KeyGroupStore {
  constructor(private readonly records: RecordStore) {}

  /** A copy of the conversation's state; the zero state when none. */
  get(conversationID: string): KeyGroupState {
    return copy(readState(this.records.get(conversationID)));
  }

  private update(conversationID: string, change: (state: KeyGroupState) => void): void {
    const state = this.get(conversationID);
    change(state);
    this.records.set(conversationID, copy(state));
  }

  /** Entering generation g at a step: held from now on, its entry step recorded, nothing staged. */
  enter(conversationID: string, g: number, step: number): void {
    this.update(conversationID, (state) => {
      state.g = g;
      state.j = { ...state.j, [String(g)]: step };
      delete state.s;
    });
  }

  leave(conversationID: string, g: number): void {
    if (this.get(conversationID).g !== g) return;
    this.update(conversationID, (state) => delete state.g);
  }

  stage(conversationID: string, change: StagedChange): void {
    this.update(conversationID, (state) => (state.s = { ...change }));
  }

  unstage(conversationID: string): void {
    if (!this.get(conversationID).s) return;
    this.update(conversationID, (state) => delete state.s);
  }

  /** Records the commit that moved this copy of a generation to a step (unchanged: nothing written). */
  moved(conversationID: string, moved: MovedBy): void {
    const known = this.get(conversationID).m;
    if (known && known.g === moved.g && known.s === moved.s && known.h === moved.h) return;
    this.update(conversationID, (state) => (state.m = { ...moved }));
  }

  stagedConversations(): string[] {
    return this.records.ids().filter((id) => this.get(id).s !== undefined);
  }

  conversations(): string[] {
    return this.records.ids();
  }
}
