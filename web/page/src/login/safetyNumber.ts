import { callCore as defaultCallCore } from "../core/callCore";
import type { ImClient } from "../core/client/imClient";
import { getImClient } from "../core/host";
import { errorText } from "../errorText";
import { translate } from "../i18n/locale";
import { fillPlaceholders } from "../i18n/text";
import { appLog } from "../log/appLog";
import { readKey, writeKey } from "../storage";
import { StorageKeyPrefixes } from "../storageKeys";

/** Custom message type of the local timeline entry that says a safety number changed. */
export const SAFETY_CHANGE_TYPE = 933;
export const SAFETY_QR_PREFIX = "zelquin-e2ee-sn:v1:";

export interface SafetyConversation {
  conversationID: string;
  /** The peer's user ID ("" or absent for groups). */
  userID?: string;
}

export interface SafetyDeps {
  callCore: (name: string, ...args: unknown[]) => Promise<unknown>;
  client: () => ImClient;
  log: (line: string) => void;
}

const seenKey = (conversationID: string) => StorageKeyPrefixes.e2eeSeenSafety + conversationID;
const recordedKey = (conversationID: string) => StorageKeyPrefixes.e2eeRecordedSafety + conversationID;

// The safety number's digits cut into groups of 5 from the start (the last may be shorter).
export function safetyNumberGroups(digits: string): string[] {
  return digits.match(/.{1,5}/g) ?? [];
}

export function safetyQrPayload(digits: string): string {
  return SAFETY_QR_PREFIX + digits;
}

// Notices when a contact's safety number changed since the user last looked, and puts one entry per
// new number into the local timeline (never sent) until the user acknowledges it.
export function createSafetyNumbers(overrides: Partial<SafetyDeps> = {}) {
  const deps: SafetyDeps = {
    callCore: defaultCallCore,
    client: () => getImClient(),
    log: appLog,
    ...overrides,
  };

  async function digitsOf(conversationID: string): Promise<string> {
    const answer = await deps.callCore("e2eeGetSafetyNumber", conversationID);
    return (typeof answer === "string" ? answer : "").replace(/\D/g, "");
  }

  async function timelineEntry(
    conversation: SafetyConversation,
    peerName: string,
    ownUserID: string,
    digits: string,
  ) {
    if (readKey(recordedKey(conversation.conversationID)) === digits || !conversation.userID)
      return undefined;
    try {
      const client = deps.client();
      const created = await client.createCustomMessage({
        data: JSON.stringify({ customType: SAFETY_CHANGE_TYPE, data: { name: peerName } }),
        extension: "",
        description: fillPlaceholders(translate("e2ee_safety_changed"), peerName),
      });
      const inserted = await client.insertSingleMessageToLocalStorage({
        message: created.data,
        recvID: conversation.userID,
        sendID: ownUserID,
      });
      writeKey(recordedKey(conversation.conversationID), digits);
      return inserted.data;
    } catch (failure) {
      deps.log(`e2ee: safety timeline entry failed: ${errorText(failure)}`);
      return undefined;
    }
  }

  return {
    async checkSafetyChange(
      conversation: SafetyConversation,
      peerName: string,
      ownUserID: string,
    ): Promise<{ changed: boolean; entry?: unknown }> {
      const digits = await digitsOf(conversation.conversationID);
      if (digits === "") return { changed: false };
      const seen = readKey(seenKey(conversation.conversationID)) ?? "";
      if (seen === "") {
        writeKey(seenKey(conversation.conversationID), digits);
        return { changed: false };
      }
      if (seen === digits) return { changed: false };
      const entry = await timelineEntry(conversation, peerName, ownUserID, digits);
      return entry === undefined ? { changed: true } : { changed: true, entry };
    },
    async safetyNumberStatus(conversationID: string): Promise<{ number: string; changed: boolean }> {
      const digits = await digitsOf(conversationID);
      const seen = readKey(seenKey(conversationID)) ?? "";
      return { number: digits, changed: seen !== "" && seen !== digits };
    },
    acknowledgeSafetyNumber(conversationID: string, digits: string): void {
      if (digits !== "") writeKey(seenKey(conversationID), digits);
    },
  };
}

export const safetyNumbers = createSafetyNumbers();
