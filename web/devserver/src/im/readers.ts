// Who may read a conversation's messages. A group's current members read all of it, its messages and its
// notification stream. Anyone else reads only the messages that were sent to them: both users of a single
// chat get every message of it; a member who left or was removed, what came before; an applicant, the
// answers to the request. A conversation record the user made for itself grants nothing.
import type { MsgData } from "../../../core/src/connection/messages.ts";
import { ImError } from "./messaging.ts";
import type { ImState, ReaderView } from "./state.ts";

/** What the readers need of the groups. */
export interface GroupMembers {
  has(groupID: string): boolean;
  memberIDs(groupID: string): string[];
}

export class Readers {
  constructor(
    private readonly state: ImState,
    private readonly groups: GroupMembers,
  ) {}

  // The group of a group conversation or of a group's notification stream. A single chat's notification
  // stream ("n_" and two user ids) names no group and goes by what was sent to whom.
  private groupOf(conversationID: string): string | undefined {
    if (conversationID.startsWith("sg_")) return conversationID.slice(3);
    const rest = conversationID.slice(2);
    return conversationID.startsWith("n_") && this.groups.has(rest) ? rest : undefined;
  }

  private member(userID: string, conversationID: string): boolean {
    const group = this.groupOf(conversationID);
    return group !== undefined && this.groups.memberIDs(group).includes(userID);
  }

  /**
   * Whether the user may ask for the conversation at all: a member, or someone it reached. A group's
   * messages and notification stream go together, so one who heard of a removal may still look at both.
   */
  mayOpen(userID: string, conversationID: string): boolean {
    if (this.member(userID, conversationID)) return true;
    const group = this.groupOf(conversationID);
    const related = group === undefined ? [conversationID] : [`sg_${group}`, `n_${group}`];
    return related.some((id) => this.state.lastSentTo(userID, id) > 0);
  }

  /** Refuses, as the IM server does, a user asking for a conversation it may not open. */
  requireOpen(userID: string, conversationID: string): void {
    if (!this.mayOpen(userID, conversationID)) throw new ImError(1002, "NoPermissionError");
  }

  mayRead(userID: string, conversationID: string, seq: number): boolean {
    return this.member(userID, conversationID) || this.state.sentTo(userID, conversationID, seq);
  }

  /** The message at `seq` as the user sees it; undefined when it is not there for the user. */
  message(userID: string, conversationID: string, seq: number): MsgData | undefined {
    return this.mayRead(userID, conversationID, seq)
      ? this.state.message(userID, conversationID, seq)
      : undefined;
  }

  /**
   * Whether the user may name a message by its client id in the conversation as the author's: one the
   * server holds only when it is that author's message of that conversation and the user may read it.
   */
  mayName(userID: string, conversationID: string, clientMsgID: string, author: string): boolean {
    if (!this.state.holds(clientMsgID)) return true;
    const seq = this.state.seqOf(conversationID, clientMsgID);
    return seq > 0 && this.message(userID, conversationID, seq)?.sendID === author;
  }

  /** What the user may read of the conversation, for a pull. */
  view(userID: string, conversationID: string): ReaderView {
    return {
      maxSeq: this.maxSeq(userID, conversationID),
      mayRead: (seq) => this.mayRead(userID, conversationID, seq),
    };
  }

  /** The newest seq the user may read. */
  maxSeq(userID: string, conversationID: string): number {
    return this.member(userID, conversationID)
      ? this.state.maxSeq(conversationID)
      : this.state.lastSentTo(userID, conversationID);
  }
}
