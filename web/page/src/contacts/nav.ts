/** What the contacts side asks of the screens around it. */
export interface ContactsNav {
  /** Opens the one-to-one conversation in the chat screen. */
  openUserChat(userID: string): Promise<void>;
  /** Opens the group's conversation in the chat screen. */
  openGroupChat(groupID: string): Promise<void>;
}
