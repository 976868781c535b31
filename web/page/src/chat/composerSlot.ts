import type { ComponentChildren } from "preact";
import type { Conversation, Message } from "./records";

// Where the composer plugs into the thread: its area under the list, and what the thread asks of it.
export interface ComposerSlot {
  /** The composer area; `above` holds the chat screen's bars that open it (the safety-number banner). */
  render(conversation: Conversation, above?: ComponentChildren): ComponentChildren;
  /** Clears the reply target, mentions, mention picker, selection and attachment tray. */
  reset(): void;
  dropFiles(files: File[]): void;
  reply(message: Message): void;
  forward(messages: Message[]): void;
  resend(message: Message): void;
}

export const composerSlot: ComposerSlot = {
  render: () => null,
  reset: () => undefined,
  dropFiles: () => undefined,
  reply: () => undefined,
  forward: () => undefined,
  resend: () => undefined,
};

export function setComposerSlot(slot: Partial<ComposerSlot>): void {
  Object.assign(composerSlot, slot);
}

/** The element that takes the typed text; the composer marks it with this attribute. */
export const COMPOSER_INPUT_ATTRIBUTE = "data-composer-input";

export function focusComposer(): void {
  document.querySelector<HTMLElement>(`[${COMPOSER_INPUT_ATTRIBUTE}]`)?.focus({ preventScroll: true });
}
