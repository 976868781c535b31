import { useEffect, useRef, useState } from "preact/hooks";
import { useTranslate } from "../i18n/locale";
import { PaneHeader } from "./PaneHeader";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { useAction } from "../ui/useAction";
import type { ContactsStore } from "./contactsStore";
import { EditableText } from "./EditableText";
import { FriendPicker } from "./FriendPicker";
import { MemberGrid } from "./MemberGrid";
import type { ContactsNav } from "./nav";
import { groupKey, MUTED_ALL, Role, type Group, type Member } from "./records";

interface GroupInfoPaneProps {
  group: Group;
  contacts: ContactsStore;
  nav: ContactsNav;
  selfID: string;
  close(): void;
}

type View = "view" | "invite" | "transfer";

export function GroupInfoPane({ group: given, contacts, nav, selfID, close }: GroupInfoPaneProps) {
  const t = useTranslate();
  const friends = useStore(contacts.store, (state) => state.friends);
  const [view, setView] = useState<View>("view");
  const [group, setGroup] = useState(given);
  const [members, setMembers] = useState<Member[]>([]);
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set());
  const { busy, error, run, runAfterYes } = useAction();
  const shownRef = useRef(given.groupID);
  const groupID = given.groupID;

  // Info and members load in parallel; a failure keeps what is shown, an answer for another group is dropped.
  const reload = () => {
    const id = groupID;
    const current = () => shownRef.current === id;
    void contacts
      .groupInfo(id)
      .then((record) => record && current() && setGroup(record))
      .catch(() => undefined);
    void contacts
      .members(id)
      .then((list) => current() && setMembers(list))
      .catch(() => undefined);
  };
  useEffect(() => {
    shownRef.current = groupID;
    setView("view");
    setGroup(given);
    setMembers([]);
    setTicked(new Set());
    reload();
  }, [groupID]);

  const ownRole = members.find((member) => member.userID === selfID)?.roleLevel ?? Role.member;
  const owner = ownRole === Role.owner;
  const manager = ownRole >= Role.admin;
  const name = groupKey(group);
  const then = (after: () => void) => (done: boolean) => done && after();

  if (view === "invite") {
    const memberIDs = new Set(members.map((member) => member.userID));
    const candidates = friends.filter((friend) => !memberIDs.has(friend.userID));
    return (
      <section class="contact-pane">
        <PaneHeader title={`${t("invite_members")} (${ticked.size})`} back={() => setView("view")} />
        <FriendPicker
          friends={candidates}
          ticked={ticked}
          setTicked={setTicked}
          empty={t("all_friends_members")}
        />
        <div class="pane-actions">
          <button
            class="primary"
            disabled={busy || ticked.size === 0}
            onClick={() =>
              void run(() => contacts.invite(groupID, [...ticked])).then(
                then(() => {
                  setTicked(new Set());
                  setView("view");
                  reload();
                }),
              )
            }
          >
            {t("invite")}
          </button>
        </div>
        {error !== "" && <p class="form-error">{error}</p>}
      </section>
    );
  }

  if (view === "transfer") {
    return (
      <section class="contact-pane">
        <PaneHeader title={t("transfer_ownership")} back={() => setView("view")} />
        {members
          .filter((member) => member.userID !== selfID)
          .map((member) => (
            <button
              class="contact-row"
              key={member.userID}
              disabled={busy}
              onClick={() =>
                void runAfterYes("transfer_confirm", () =>
                  contacts.transferOwner(groupID, member.userID),
                ).then(
                  then(() => {
                    setView("view");
                    reload();
                  }),
                )
              }
            >
              <Avatar name={member.nickname || member.userID} faceURL={member.faceURL} />
              <span class="contact-name">{member.nickname || member.userID}</span>
            </button>
          ))}
        {error !== "" && <p class="form-error">{error}</p>}
      </section>
    );
  }

  return (
    <section class="contact-pane group-info">
      <PaneHeader title={t("group")} close={close} />
      <div class="pane-head">
        <Avatar name={name} faceURL={group.faceURL} className="avatar avatar-lg" group />
        <div>
          <div class="pane-name">{name}</div>
          <div class="pane-id">
            {group.memberCount} {t("members")} · ID: {group.groupID}
          </div>
        </div>
      </div>
      <EditableText
        label={t("group_name")}
        value={group.groupName}
        enabled={manager}
        busy={busy}
        save={(value) =>
          run(async () => {
            await contacts.renameGroup(groupID, value.trim());
            reload();
          })
        }
      />
      <EditableText
        label={t("announcement")}
        value={group.notification}
        empty={t("no_announcement")}
        multiline
        enabled={manager}
        busy={busy}
        save={(value) =>
          run(async () => {
            await contacts.setAnnouncement(groupID, value);
            reload();
          })
        }
      />
      {manager && (
        <label class="switch-row">
          <span>{t("mute_all")}</span>
          <input
            type="checkbox"
            role="switch"
            checked={group.status === MUTED_ALL}
            disabled={busy}
            onChange={(event) => {
              const mute = event.currentTarget.checked;
              void run(async () => {
                await contacts.muteAll(groupID, mute);
                reload();
              });
            }}
          />
        </label>
      )}
      <div class="pane-section-row">
        <h3 class="pane-section">
          {t("members")} ({members.length})
        </h3>
        {manager && (
          <button class="link-button" disabled={busy} onClick={() => setView("invite")}>
            + {t("invite")}
          </button>
        )}
      </div>
      <MemberGrid
        members={members}
        manager={manager}
        selfID={selfID}
        busy={busy}
        remove={(member) =>
          void runAfterYes("remove_member_confirm", () =>
            contacts.removeMember(groupID, [member.userID]),
          ).then(then(reload))
        }
      />
      <div class="pane-actions">
        <button class="primary" disabled={busy} onClick={() => void run(() => nav.openGroupChat(groupID))}>
          {t("open_chat")}
        </button>
        {owner && members.length > 1 && (
          <button disabled={busy} onClick={() => setView("transfer")}>
            {t("transfer_ownership")}
          </button>
        )}
        {owner ? (
          <button
            class="danger"
            disabled={busy}
            onClick={() =>
              void runAfterYes("dismiss_confirm", () => contacts.dismissGroup(groupID)).then(then(close))
            }
          >
            {t("dismiss_group")}
          </button>
        ) : (
          <button
            class="danger"
            disabled={busy}
            onClick={() =>
              void runAfterYes("leave_confirm", () => contacts.leaveGroup(groupID)).then(then(close))
            }
          >
            {t("leave_group")}
          </button>
        )}
      </div>
      {error !== "" && <p class="form-error">{error}</p>}
    </section>
  );
}
