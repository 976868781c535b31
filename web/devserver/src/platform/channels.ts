// The platform's channel service: a channel is an IM group (marked {"zelquin_type":"channel"} in its ex)
// with settings, statistics and admin roles kept here. Every route needs a platform session and answers
// only for its caller: what the caller may see, changed only by those who may change it.
import { ImError } from "../im/messaging.ts";
import type { DevModule, ImGroupsSeam } from "../server.ts";
import { failed, ok, signedInRoute, type Body } from "./index.ts";

const BAD_REQUEST = 1001;
const NO_PERMISSION = 1002;
const NOT_FOUND = 1004;

const Public = 1;
const Private = 2;
const OwnerRole = 100;
const AdminRole = 60;

const SWITCHES = ["signMessages", "silentBroadcast", "reactionsEnabled", "allowMemberShare"] as const;
type Switch = (typeof SWITCHES)[number];

interface Channel extends Record<Switch, boolean> {
  id: number;
  imGroupId: string;
  title: string;
  description: string;
  username: string;
  avatarUrl: string;
  channelType: number;
}

const text = (body: Body, key: string) => (typeof body[key] === "string" ? (body[key] as string) : "");
// A public handle: letters, digits and underscores, 3 to 32 of them.
const HANDLE = /^[A-Za-z0-9_]{3,32}$/;

export const channelModule: DevModule = (context) => {
  const channels = new Map<number, Channel>();
  let nextId = 1;
  const groups = (): ImGroupsSeam => {
    if (!context.imGroups) throw new ImError(BAD_REQUEST, "no IM server");
    return context.imGroups;
  };

  const roleOf = (channel: Channel, userID: string) => groups().roleOf(channel.imGroupId, userID);
  // A private channel is seen by its members only.
  const visible = (channel: Channel | undefined, userID: string): Channel => {
    if (!channel || (channel.channelType === Private && roleOf(channel, userID) === 0))
      throw new ImError(NOT_FOUND, "channel not found");
    return channel;
  };
  const byId = (body: Body, userID: string) => visible(channels.get(Number(body.channelId)), userID);
  const byGroup = (body: Body, userID: string) =>
    visible(
      [...channels.values()].find((channel) => channel.imGroupId === text(body, "groupId")),
      userID,
    );
  const requireRole = (channel: Channel, userID: string, least: number) => {
    if (roleOf(channel, userID) < least) throw new ImError(NO_PERMISSION, "not allowed");
  };
  const handleFree = (username: string, except?: Channel) => {
    if (username === "") return;
    if (!HANDLE.test(username)) throw new ImError(BAD_REQUEST, "username: 3-32 letters, digits or _");
    const taken = [...channels.values()].some(
      (channel) => channel !== except && channel.username.toLowerCase() === username.toLowerCase(),
    );
    if (taken) throw new ImError(BAD_REQUEST, "username taken");
  };

  // A refusal answers its code and text in the platform's envelope.
  const route = (path: string, handler: (body: Body, userID: string) => unknown) =>
    signedInRoute(context, path, (body, session) => {
      try {
        return ok(handler(body, session.userID));
      } catch (error) {
        if (error instanceof ImError) return failed(error.errCode, error.message);
        throw error;
      }
    });

  route("/channel/create", (body, userID) => {
    const title = text(body, "title").trim();
    if (title === "") throw new ImError(BAD_REQUEST, "title required");
    const channelType = body.channelType === undefined ? Public : Number(body.channelType);
    if (channelType !== Public && channelType !== Private)
      throw new ImError(BAD_REQUEST, "channelType must be 1 or 2");
    const username = text(body, "username").trim();
    handleFree(username);
    const ex = JSON.stringify({ zelquin_type: "channel" });
    const imGroupId = groups().create(userID, title, ex, channelType === Public);
    const channel: Channel = {
      id: nextId++,
      imGroupId,
      title,
      description: text(body, "description"),
      username,
      avatarUrl: text(body, "avatarUrl"),
      channelType,
      signMessages: false,
      silentBroadcast: false,
      reactionsEnabled: true,
      allowMemberShare: true,
    };
    channels.set(channel.id, channel);
    return { id: channel.id, imGroupId, title };
  });

  route("/channel/get", (body, userID) => {
    const channel = byGroup(body, userID);
    const role = roleOf(channel, userID);
    return {
      ...channel,
      subscriberCount: groups().memberCount(channel.imGroupId),
      isSubscribed: role > 0,
      isAdmin: role >= AdminRole,
      adminRole: role === OwnerRole ? 3 : role >= AdminRole ? 1 : 0,
    };
  });

  // No posts are counted here; the figures are the channel's members and zeros.
  route("/channel/stats", (body, userID) => {
    const channel = byId(body, userID);
    return {
      subscriberCount: groups().memberCount(channel.imGroupId),
      postCount: 0,
      totalViews: 0,
      totalReactions: 0,
      totalComments: 0,
    };
  });

  route("/channel/update", (body, userID) => {
    const channel = byId(body, userID);
    requireRole(channel, userID, AdminRole);
    for (const key of SWITCHES) if (typeof body[key] === "boolean") channel[key] = body[key] as boolean;
    if (typeof body.title === "string") {
      const title = body.title.trim();
      if (title === "") throw new ImError(BAD_REQUEST, "title required");
      if (title !== channel.title) groups().rename(userID, channel.imGroupId, title);
      channel.title = title;
    }
    if (typeof body.description === "string") channel.description = body.description;
    if (typeof body.username === "string") {
      const username = body.username.trim();
      if (channel.channelType !== Public && username !== "")
        throw new ImError(BAD_REQUEST, "a private channel has no public handle");
      handleFree(username, channel);
      channel.username = username;
    }
    return {};
  });

  route("/channel/delete", (body, userID) => {
    const channel = byId(body, userID);
    requireRole(channel, userID, OwnerRole);
    groups().dismiss(userID, channel.imGroupId);
    channels.delete(channel.id);
    return {};
  });

  route("/channel/leave", (body, userID) => {
    const channel = byGroup(body, userID);
    const role = roleOf(channel, userID);
    if (role === 0) throw new ImError(BAD_REQUEST, "not subscribed");
    if (role === OwnerRole) throw new ImError(BAD_REQUEST, "the owner deletes the channel instead");
    groups().quit(userID, channel.imGroupId);
    return {};
  });
};
