import type { ImClient } from "../core/client/imClient";
import { asNumber, asRecord, asText, ContentType, type Message } from "../chat/records";

export interface ContactHit {
  userID: string;
  nickname: string;
  remark: string;
  faceURL: string;
}

export interface GroupHit {
  groupID: string;
  groupName: string;
  faceURL: string;
  memberCount: number;
}

/** One conversation's matches, as the IM core's local search answers them. */
export interface ConversationHit {
  conversationID: string;
  conversationType: number;
  showName: string;
  faceURL: string;
  messageCount: number;
  messageList: Message[];
}

export interface SearchResults {
  contacts: ContactHit[];
  groups: GroupHit[];
  messages: ConversationHit[];
  files: ConversationHit[];
}

export const NO_RESULTS: SearchResults = { contacts: [], groups: [], messages: [], files: [] };

export type SearchClient = Pick<ImClient, "searchFriends" | "searchGroups" | "searchLocalMessages">;

const records = (value: unknown) =>
  (Array.isArray(value) ? value : []).map(asRecord).filter((entry) => entry !== null);

function readContact(row: Record<string, unknown>): ContactHit {
  const user = asRecord(row.friendUser) ?? row;
  return {
    userID: asText(user.userID),
    nickname: asText(user.nickname),
    remark: asText(row.remark),
    faceURL: asText(user.faceURL),
  };
}

const readGroup = (row: Record<string, unknown>): GroupHit => ({
  groupID: asText(row.groupID),
  groupName: asText(row.groupName),
  faceURL: asText(row.faceURL),
  memberCount: asNumber(row.memberCount),
});

const readConversationHit = (row: Record<string, unknown>): ConversationHit => ({
  conversationID: asText(row.conversationID),
  conversationType: asNumber(row.conversationType),
  showName: asText(row.showName),
  faceURL: asText(row.faceURL),
  messageCount: asNumber(row.messageCount),
  messageList: records(row.messageList) as Message[],
});

const MESSAGE_PAGE = { conversationID: "", pageIndex: 1, count: 60 };

/** A source that fails gives nothing; the others still count. */
const orNothing = <T>(source: Promise<T[]>) => source.catch((): T[] => []);

// The four sources at once: friends, joined groups, and the local messages and files.
export async function globalSearch(keyword: string, client: SearchClient): Promise<SearchResults> {
  const keywordList = [keyword];
  const messagesOf = async (messageTypeList: number[]) =>
    records(
      asRecord((await client.searchLocalMessages({ ...MESSAGE_PAGE, keywordList, messageTypeList })).data)
        ?.searchResultItems,
    ).map(readConversationHit);
  const [contacts, groups, messages, files] = await Promise.all([
    orNothing(
      client
        .searchFriends({ keywordList, isSearchUserID: true, isSearchNickname: true, isSearchRemark: true })
        .then((answer) => records(answer.data).map(readContact)),
    ),
    orNothing(
      client
        .searchGroups({ keywordList, isSearchGroupID: true, isSearchGroupName: true })
        .then((answer) => records(answer.data).map(readGroup)),
    ),
    orNothing(messagesOf([ContentType.text, ContentType.mention])),
    orNothing(messagesOf([ContentType.file])),
  ]);
  return { contacts, groups, messages, files };
}

/** "all" shows every section, another tab only its own. */
export type SearchTab = "all" | keyof SearchResults;

/** Whether the tab has nothing to show. */
export const isEmpty = (results: SearchResults, tab: SearchTab = "all") =>
  tab === "all"
    ? results.contacts.length + results.groups.length + results.messages.length + results.files.length === 0
    : results[tab].length === 0;
