import { activeZelquinToken } from "../accounts/accountsStore";
import { asRecord, asText } from "../chat/records";
import { loadServerConfig } from "../config/serverConfig";
import { ipc } from "../ipc/ipc";

export { isBotUser as isBotPeer } from "../chat/records";

export interface BotRecord {
  botId: string;
  username: string;
  displayName: string;
  about: string;
  description: string;
  avatarUrl: string;
  isPublished: boolean;
  status: number;
}

export interface BotCommand {
  /** Without the leading "/". */
  command: string;
  description: string;
}

/** A bot as the service sent it; every field that is missing or of another type takes its default. */
export function readBotRecord(value: unknown): BotRecord {
  const record = asRecord(value) ?? {};
  return {
    botId: asText(record.botId),
    username: asText(record.username),
    displayName: asText(record.displayName),
    about: asText(record.about),
    description: asText(record.description),
    avatarUrl: asText(record.avatarUrl),
    isPublished: record.isPublished === true,
    status: typeof record.status === "number" && Number.isFinite(record.status) ? record.status : 1,
  };
}

export function readBotCommand(value: unknown): BotCommand {
  const record = asRecord(value) ?? {};
  return { command: asText(record.command), description: asText(record.description) };
}

/** The list under `key` of a reply; anything but an array there is an empty list. */
function listUnder<T>(reply: unknown, key: string, read: (value: unknown) => T): T[] {
  const list = asRecord(reply)?.[key];
  return Array.isArray(list) ? list.map(read) : [];
}

/** A platform call: path and body in, the reply's data out. */
export type PlatformPost = (path: string, body: unknown) => Promise<unknown>;

const LIST_LIMIT = 20;

export function createBotApi(post: PlatformPost) {
  return {
    featured: async () =>
      listUnder(await post("/bots/featured", { limit: LIST_LIMIT }), "bots", readBotRecord),
    search: async (keyword: string) =>
      listUnder(await post("/bots/search", { keyword, limit: LIST_LIMIT }), "bots", readBotRecord),
    commands: async (botId: string) =>
      listUnder(await post("/bots/commands", { botId }), "commands", readBotCommand),
    async callback(call: { botId: string; chatId: string; messageId: string; data: string }): Promise<void> {
      await post("/bot_mgmt/callback_query", call);
    },
  };
}

export type BotApi = ReturnType<typeof createBotApi>;

// The bot service is the platform's: its address, and the active account's platform token ("" without one).
export const botApi: BotApi = createBotApi((path, body) =>
  ipc.zelquinApiPost(loadServerConfig().authUrl, activeZelquinToken(), path, body),
);
