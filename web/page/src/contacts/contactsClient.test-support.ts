import { vi } from "vitest";
import type { ContactsClient } from "./contactsStore";

export const answer = (data: unknown) => Promise.resolve({ operationID: "op", event: "", data });

type FakeClient = ContactsClient & Record<keyof ContactsClient, ReturnType<typeof vi.fn>>;

// A client whose every method answers an empty list unless given its own answer (a function of the
// call's arguments); each method is a spy.
export function fakeClient(
  overrides: Partial<Record<keyof ContactsClient, (...args: never[]) => unknown>> = {},
) {
  const held: Record<string, ReturnType<typeof vi.fn>> = {};
  return new Proxy(held, {
    get(_target, name: string) {
      // Not a promise: an async function may return the client.
      if (name === "then") return undefined;
      held[name] ??= vi.fn(overrides[name as keyof ContactsClient] ?? (() => answer([])));
      return held[name];
    },
  }) as unknown as FakeClient;
}
