// Test-set faults for answers: hold back (drop), delay or trickle (one byte every `delayMs`, holding
// back every frame behind it) the next answers of a WebSocket identifier or a REST path, or answer a
// WebSocket request with forged bytes (`data`, base64) as a hostile server would. The object store's part
// uploads ("PUT part") take "drop", "stall" (an error answer whose body stops short), "cut" (the
// connection cut with no answer) and "refuse" (a whole server-error answer).
export type AnswerAction = "drop" | "delay" | "trickle" | "forge" | "stall" | "cut" | "refuse";

/** The target of rules for the object store's part uploads. */
export const PART_PUT_TARGET = "PUT part";

export interface AnswerRule {
  target: number | string;
  action: AnswerAction;
  delayMs?: number;
  count?: number;
  data?: string;
}

export class AnswerRules {
  private readonly rules: Array<Required<AnswerRule>> = [];

  add(rule: AnswerRule): void {
    this.rules.push({ delayMs: 0, count: 1, data: "", ...rule });
  }

  clear(): void {
    this.rules.length = 0;
  }

  // Takes one use of the first rule for the target.
  take(target: number | string): { action: AnswerAction; delayMs: number; data: string } | undefined {
    const index = this.rules.findIndex((rule) => rule.target === target);
    const rule = this.rules[index];
    if (!rule) return undefined;
    rule.count -= 1;
    if (rule.count <= 0) this.rules.splice(index, 1);
    return { action: rule.action, delayMs: rule.delayMs, data: rule.data };
  }
}

export const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
