import { describe, expect, it } from "vitest";
import { ReconnectPauses } from "../src/connection/backoff.ts";

// Events at times (ms): "open" a connection opened, "break" it broke (the answer is the pause taken
// before reconnecting, 0 for at once), "fail" a connecting attempt failed, "wake" a network change.
type Event = ["open" | "break" | "fail" | "wake", number];

function run(events: Event[]): number[] {
  const pauses = new ReconnectPauses([1_000, 2_000, 3_000, 5_000], 24_000);
  const taken: number[] = [];
  for (const [kind, at] of events) {
    if (kind === "open") pauses.opened(at);
    if (kind === "break") taken.push(pauses.broke(at));
    if (kind === "fail") taken.push(pauses.next());
    if (kind === "wake") pauses.reset();
  }
  return taken;
}

describe("reconnect pauses", () => {
  it.each<[string, Event[], number[]]>([
    [
      "sockets dropped at once: the first reconnects at once, then the pauses, cyclically",
      Array.from({ length: 6 }, (_, i): Event[] => [
        ["open", i * 100],
        ["break", i * 100 + 50],
      ]).flat(),
      [0, 1_000, 2_000, 3_000, 5_000, 1_000],
    ],
    [
      "a connection that lasted: reconnects at once and the pauses start over",
      [
        ["open", 0],
        ["break", 10],
        ["open", 20],
        ["break", 30],
        ["open", 40],
        ["break", 24_040],
        ["open", 24_050],
        ["break", 24_060],
      ],
      [0, 1_000, 0, 1_000],
    ],
    [
      "refused attempts walk the list; a connection between them does not start it over",
      [
        ["fail", 0],
        ["fail", 0],
        ["open", 0],
        ["break", 5],
        ["open", 10],
        ["break", 20],
        ["fail", 30],
      ],
      [1_000, 2_000, 0, 3_000, 5_000],
    ],
    [
      "a network change starts the pauses over",
      [
        ["fail", 0],
        ["fail", 0],
        ["wake", 0],
        ["fail", 0],
        ["open", 0],
        ["break", 1],
        ["open", 2],
        ["break", 3],
      ],
      [1_000, 2_000, 1_000, 0, 2_000],
    ],
  ])("%s", (_name, events, expected) => {
    expect(run(events)).toEqual(expected);
  });

  it("a break that always waits takes the next pause even after a good connection", () => {
    const pauses = new ReconnectPauses([1_000, 2_000], 24_000);
    pauses.opened(0);
    expect(pauses.broke(30_000, true)).toBe(1_000);
    pauses.opened(30_000);
    expect(pauses.broke(30_001, true)).toBe(2_000);
  });
});
