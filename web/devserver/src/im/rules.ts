// Test-set faults for answers: hold back (drop), delay or trickle (one byte every `delayMs`, holding
// back every frame behind it) the next answers of a WebSocket identifier or a REST path.
export type AnswerAction = "drop" | "delay" | "trickle";

export interface AnswerRule {
  target: number | string;
  action: AnswerAction;
  delayMs?: number;
  count?: number;
}

export class AnswerRules {
  private readonly rules: Array<Required<AnswerRule>> = [];

  add(rule: AnswerRule): void {
    this.rules.push({ delayMs: 0, count: 1, ...rule });
  }

  clear(): void {
    this.rules.length = 0;
  }

  // Takes one use of the first rule for the target.
  take(target: number | string): { action: AnswerAction; delayMs: number } | undefined {
    const index = this.rules.findIndex((rule) => rule.target === target);
    const rule = this.rules[index];
    if (!rule) return undefined;
    rule.count -= 1;
    if (rule.count <= 0) this.rules.splice(index, 1);
    return { action: rule.action, delayMs: rule.delayMs };
  }
}

export const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
