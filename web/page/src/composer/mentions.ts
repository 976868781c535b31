import type { Mention } from "./send";

export const MENTION_ROWS = 8;

/** The open mention: the filter typed after "@" up to the caret, and where the "@" stands. */
export interface MentionQuery {
  filter: string;
  at: number;
}

export function mentionQuery(text: string, caret: number): MentionQuery | null {
  const match = /@([^@\s]+)$/.exec(text.slice(0, caret));
  return match ? { filter: match[1] ?? "", at: match.index } : null;
}

/** A picked member replaces "@filter" with "@name "; the caret goes after the blank. */
export function insertMention(
  text: string,
  query: MentionQuery,
  caret: number,
  name: string,
): { text: string; caret: number } {
  const inserted = `@${name} `;
  return { text: text.slice(0, query.at) + inserted + text.slice(caret), caret: query.at + inserted.length };
}

/** One pick per user, the latest last. */
export function addMention(picked: readonly Mention[], mention: Mention): Mention[] {
  return [...picked.filter((held) => held.atUserID !== mention.atUserID), mention];
}

/** The picks whose "@name" is still in the text. */
export function keptMentions(picked: readonly Mention[], text: string): Mention[] {
  return picked.filter((mention) => text.includes(`@${mention.groupNickname}`));
}

export interface MemberChoice {
  userID: string;
  name: string;
  faceURL: string;
}

/** The member's group nickname, else the friend's remark or nickname, else the user ID. */
export function memberName(
  member: { userID: string; nickname?: string },
  friendName: (userID: string) => string,
): string {
  return member.nickname || friendName(member.userID) || member.userID;
}

export function matchingMembers(members: readonly MemberChoice[], filter: string): MemberChoice[] {
  const wanted = filter.toLowerCase();
  return members.filter((member) => member.name.toLowerCase().includes(wanted)).slice(0, MENTION_ROWS);
}

/** Text with `insert` in place of the selection; the caret after it. */
export function replaceSelection(
  text: string,
  start: number,
  end: number,
  insert: string,
): { text: string; caret: number } {
  return { text: text.slice(0, start) + insert + text.slice(end), caret: start + insert.length };
}
