// The page's one contacts store, wired to the IM core, the platform's user search and the session.
import { accountsStore } from "../accounts/accountsStore";
import { setContactReloads } from "../chat/page";
import { setFriendNames } from "../composer/page";
import { selfIDOf } from "../chat/records";
import { loadServerConfig } from "../config/serverConfig";
import { getImClient } from "../core/host";
import { ipc } from "../ipc/ipc";
import type { SessionParts } from "../login/session";
import { selfStore } from "../main/selfStore";
import { createContactsStore } from "./contactsStore";

export const contacts = createContactsStore({
  client: () => getImClient(),
  selfID: () => selfIDOf(selfStore),
  platformSearch(keyword) {
    const token = accountsStore.activeAccount()?.zelquinToken ?? "";
    if (token === "") return null;
    return ipc.zelquinSearchUsers(loadServerConfig().authUrl, token, keyword);
  },
});

// Mentions fall back to a friend's remark, then nickname, where the group leaves a member's name empty.
setFriendNames((userID) => {
  const friend = contacts.store.get().friends.find((candidate) => candidate.userID === userID);
  return friend ? friend.remark || friend.nickname : "";
});

const ignore = () => undefined;
setContactReloads({
  friends: () => void contacts.reloadFriends().catch(ignore),
  blacklist: () => void contacts.reloadBlacklist().catch(ignore),
  requests: () => void contacts.reloadApplications().catch(ignore),
  groups: () => void contacts.reloadGroups().catch(ignore),
});

/** Adds the contacts store to the session: emptied on every switch, loaded after every sign-in. */
export function contactsSessionParts(base: SessionParts): SessionParts {
  return {
    ...base,
    reset: () => {
      base.reset();
      contacts.reset();
    },
    loadContacts: () => contacts.reloadContacts(),
  };
}
