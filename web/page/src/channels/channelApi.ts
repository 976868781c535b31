// The page's client of the platform's channel service: each call is one platform API post, answered
// with the reply's data; replies are read field by field with the service's reading rules.
import { asRecord, readNumber } from "../chat/records";

export interface ChannelRecord {
  id: number;
  imGroupId: string;
  title: string;
  description: string;
  username: string;
  avatarUrl: string;
  /** 1 public, 2 private. */
  channelType: number;
  signMessages: boolean;
  silentBroadcast: boolean;
  reactionsEnabled: boolean;
  allowMemberShare: boolean;
  subscriberCount: number;
  isSubscribed: boolean;
  isAdmin: boolean;
  /** 3 when the own user owns the channel. */
  adminRole: number;
}

export interface ChannelStats {
  subscriberCount: number;
  postCount: number;
  totalViews: number;
  totalReactions: number;
  totalComments: number;
}

export const CHANNEL_SWITCHES = [
  "signMessages",
  "silentBroadcast",
  "reactionsEnabled",
  "allowMemberShare",
] as const;
export type ChannelSwitch = (typeof CHANNEL_SWITCHES)[number];

export const PUBLIC_CHANNEL = 1;
export const PRIVATE_CHANNEL = 2;
const OWNER_ADMIN_ROLE = 3;

export const isPublicChannel = (channel: Pick<ChannelRecord, "channelType">) =>
  channel.channelType === PUBLIC_CHANNEL;
export const ownsChannel = (channel: Pick<ChannelRecord, "adminRole">) =>
  channel.adminRole === OWNER_ADMIN_ROLE;

type Fields = Record<string, unknown>;

const readText = (value: unknown) => (typeof value === "string" ? value : "");
const readFlag = (value: unknown) => value === true;
// A flag that is on unless the reply says otherwise (absent and null count as on).
const readFlagOn = (value: unknown) => (value === undefined || value === null ? true : value === true);

export function readChannelRecord(data: unknown): ChannelRecord {
  const fields: Fields = asRecord(data) ?? {};
  return {
    id: readNumber(fields.id),
    imGroupId: readText(fields.imGroupId),
    title: readText(fields.title),
    description: readText(fields.description),
    username: readText(fields.username),
    avatarUrl: readText(fields.avatarUrl),
    channelType:
      fields.channelType === undefined || fields.channelType === null
        ? PUBLIC_CHANNEL
        : readNumber(fields.channelType),
    signMessages: readFlag(fields.signMessages),
    silentBroadcast: readFlag(fields.silentBroadcast),
    reactionsEnabled: readFlagOn(fields.reactionsEnabled),
    allowMemberShare: readFlagOn(fields.allowMemberShare),
    subscriberCount: readNumber(fields.subscriberCount),
    isSubscribed: readFlag(fields.isSubscribed),
    isAdmin: readFlag(fields.isAdmin),
    adminRole: readNumber(fields.adminRole),
  };
}

export function readChannelStats(data: unknown): ChannelStats {
  const fields: Fields = asRecord(data) ?? {};
  return {
    subscriberCount: readNumber(fields.subscriberCount),
    postCount: readNumber(fields.postCount),
    totalViews: readNumber(fields.totalViews),
    totalReactions: readNumber(fields.totalReactions),
    totalComments: readNumber(fields.totalComments),
  };
}

export interface NewChannel {
  title: string;
  description: string;
  /** Sent only when not empty. */
  username: string;
  channelType: number;
}

/** Posts to the platform with the active account's token; rejects with the command's error text. */
export type PlatformPost = (path: string, body: Fields) => Promise<unknown>;

export function createChannelApi(post: PlatformPost) {
  return {
    async create(channel: NewChannel): Promise<{ id: number; imGroupId: string; title: string }> {
      const reply: Fields =
        asRecord(
          await post("/channel/create", {
            title: channel.title,
            description: channel.description,
            ...(channel.username !== "" ? { username: channel.username } : {}),
            avatarUrl: "",
            channelType: channel.channelType,
          }),
        ) ?? {};
      return {
        id: readNumber(reply.id),
        imGroupId: readText(reply.imGroupId),
        title: readText(reply.title) || channel.title,
      };
    },
    get: async (groupId: string) => readChannelRecord(await post("/channel/get", { groupId })),
    stats: async (channelId: number) => readChannelStats(await post("/channel/stats", { channelId })),
    update: async (channelId: number, changed: Fields) =>
      void (await post("/channel/update", { channelId, ...changed })),
    delete: async (channelId: number) => void (await post("/channel/delete", { channelId })),
    leave: async (groupId: string) => void (await post("/channel/leave", { groupId })),
  };
}

export type ChannelApi = ReturnType<typeof createChannelApi>;
