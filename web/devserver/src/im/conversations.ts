// `/conversation/`: each user's conversation records and their settings.
import { actingFor, requireSelf } from "./access.ts";
import { fullIDs, incremental } from "./incremental.ts";
import type { Messaging } from "./messaging.ts";
import { given, obj, page, str, strs, type Rest } from "./rest.ts";
import type { ConversationRecord, ImState } from "./state.ts";

export function installConversations(rest: Rest, state: ImState, messaging: Messaging): void {
  const list = (owner: string) =>
    [...state.conversationsOf(owner).values()].filter((c) => !c.conversationID.startsWith("n_"));

  rest.on("/conversation/get_all_conversations", (caller, body) => {
    const owner = actingFor(caller, body, "ownerUserID");
    return { conversations: list(owner) };
  });

  rest.on("/conversation/get_conversations", (caller, body) => {
    const owner = actingFor(caller, body, "ownerUserID");
    const map = state.conversationsOf(owner);
    return {
      conversations: strs(body, "conversationIDs").flatMap((id) => (map.has(id) ? [map.get(id)] : [])),
    };
  });

  rest.on("/conversation/get_owner_conversation", (caller, body) => {
    const owner = actingFor(caller, body, "userID");
    const all = list(owner);
    return { total: all.length, conversations: page(all, body) };
  });

  rest.on("/conversation/get_incremental_conversations", (caller, body) => {
    const owner = actingFor(caller, body, "userID");
    return incremental(state.versions, `conversation:${owner}`, body, () => list(owner));
  });

  rest.on("/conversation/get_full_conversation_ids", (caller, body) => {
    const owner = actingFor(caller, body, "userID");
    return fullIDs(
      state.versions,
      `conversation:${owner}`,
      "conversationIDs",
      list(owner).map((c) => c.conversationID),
    );
  });

  rest.on("/conversation/set_conversations", (caller, body) => {
    const change = obj(body, "conversation");
    const conversationID = str(change, "conversationID");
    const owners = strs(body, "userIDs");
    for (const owner of owners) requireSelf(caller, owner);
    const settable = [
      "recvMsgOpt",
      "isPinned",
      "attachedInfo",
      "isPrivateChat",
      "ex",
      "burnDuration",
      "minSeq",
      "maxSeq",
      "groupAtType",
      "msgDestructTime",
      "isMsgDestruct",
    ] as const;
    for (const owner of owners) {
      const record = state.ensureConversation(owner, conversationID);
      record.conversationType = given<number>(change, "conversationType") ?? record.conversationType;
      record.userID = str(change, "userID") || record.userID;
      record.groupID = str(change, "groupID") || record.groupID;
      for (const key of settable) {
        const value = given<never>(change, key);
        if (value !== undefined)
          (record as unknown as Record<string, unknown>)[key] =
            value satisfies ConversationRecord[typeof key];
      }
      state.versions.bump(`conversation:${owner}`);
      messaging.notify(
        owner,
        1300,
        { userID: owner, conversationIDList: [conversationID] },
        { userIDs: [owner] },
      );
    }
    return {};
  });
}
