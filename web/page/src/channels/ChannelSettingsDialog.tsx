import { useEffect, useRef, useState } from "preact/hooks";
import type { ContactsStore } from "../contacts/contactsStore";
import { FriendPicker } from "../contacts/FriendPicker";
import { MemberGrid } from "../contacts/MemberGrid";
import type { Member } from "../contacts/records";
import { errorText } from "../errorText";
import { useTranslate } from "../i18n/locale";
import type { TextKey } from "../i18n/text";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { Dialog } from "../ui/Dialog";
import { useAction } from "../ui/useAction";
import {
  CHANNEL_SWITCHES,
  isPublicChannel,
  ownsChannel,
  type ChannelApi,
  type ChannelRecord,
  type ChannelStats,
  type ChannelSwitch,
} from "./channelApi";

export interface ChannelSettingsDialogProps {
  groupID: string;
  api: ChannelApi;
  contacts: Pick<ContactsStore, "store" | "members" | "invite" | "removeMember">;
  selfID: string;
  close(): void;
  /** The channel was deleted or left. */
  gone(): void;
}

const SWITCH_LABELS: Record<ChannelSwitch, TextKey> = {
  signMessages: "sign_messages",
  silentBroadcast: "silent_broadcast",
  reactionsEnabled: "reactions_enabled",
  allowMemberShare: "allow_member_share",
};

const STATS: ReadonlyArray<[keyof ChannelStats, TextKey]> = [
  ["subscriberCount", "stat_subscribers"],
  ["postCount", "stat_posts"],
  ["totalViews", "stat_views"],
  ["totalReactions", "stat_reactions"],
  ["totalComments", "stat_comments"],
];

type Load = { state: "loading" } | { state: "failed"; error: string } | { state: "ready" };

export function ChannelSettingsDialog(props: ChannelSettingsDialogProps) {
  const { groupID, api, contacts, close } = props;
  const t = useTranslate();
  const friends = useStore(contacts.store, (state) => state.friends);
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const [channel, setChannel] = useState<ChannelRecord | null>(null);
  const [stats, setStats] = useState<ChannelStats | null>(null);
  const [members, setMembers] = useState<Member[]>([]);
  const [title, setTitle] = useState("");
  const [username, setUsername] = useState("");
  const [description, setDescription] = useState("");
  const [adding, setAdding] = useState(false);
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set());
  const { busy, error, run, runAfterYes } = useAction();
  const generation = useRef(0);

  const reloadMembers = () => {
    const mine = generation.current;
    contacts
      .members(groupID)
      .then((list) => mine === generation.current && setMembers(list))
      .catch(() => mine === generation.current && setMembers([]));
  };
  const loadChannel = async () => {
    const mine = ++generation.current;
    setLoad({ state: "loading" });
    try {
      const record = await api.get(groupID);
      if (mine !== generation.current) return;
      setChannel(record);
      setTitle(record.title);
      setUsername(record.username);
      setDescription(record.description);
      setLoad({ state: "ready" });
      // Statistics and members follow without holding the dialog up.
      api
        .stats(record.id)
        .then((figures) => mine === generation.current && setStats(figures))
        .catch(() => mine === generation.current && setStats(null));
      reloadMembers();
    } catch (failure) {
      if (mine === generation.current) setLoad({ state: "failed", error: errorText(failure) });
    }
  };
  useEffect(() => {
    void loadChannel();
    return () => void generation.current++;
  }, [groupID]);

  if (load.state !== "ready" || !channel) {
    return (
      <Dialog title={t("channel_settings")} onClose={close} className="contacts-dialog channel-dialog">
        {load.state === "loading" ? (
          <p class="dialog-note">…</p>
        ) : (
          <>
            <p class="form-error">{(load.state === "failed" && load.error) || t("channel_load_failed")}</p>
            <div class="dialog-actions">
              <button onClick={close}>{t("close")}</button>
              <button class="primary" onClick={() => void loadChannel()}>
                {t("retry")}
              </button>
            </div>
          </>
        )}
      </Dialog>
    );
  }

  const admin = channel.isAdmin;
  const flip = (key: ChannelSwitch) => {
    const before = channel;
    const value = !channel[key];
    setChannel({ ...channel, [key]: value });
    void run(() => api.update(channel.id, { [key]: value })).then((done) => done || setChannel(before));
  };
  const save = () =>
    void run(async () => {
      await api.update(channel.id, {
        title: title.trim(),
        description: description.trim(),
        ...(isPublicChannel(channel) ? { username: username.trim() } : {}),
      });
      await loadChannel();
    });

  if (adding) {
    const memberIDs = new Set(members.map((member) => member.userID));
    const leaveAdding = () => {
      setTicked(new Set());
      setAdding(false);
    };
    return (
      <Dialog
        title={`${t("add_members")} (${ticked.size})`}
        onClose={close}
        className="contacts-dialog channel-dialog"
      >
        <FriendPicker
          friends={friends.filter((friend) => !memberIDs.has(friend.userID))}
          ticked={ticked}
          setTicked={setTicked}
          empty={t("all_friends_members")}
        />
        {error !== "" && <p class="form-error">{error}</p>}
        <div class="dialog-actions">
          <button onClick={leaveAdding}>{t("cancel")}</button>
          <button
            class="primary"
            disabled={busy || ticked.size === 0}
            onClick={() =>
              void run(() => contacts.invite(groupID, [...ticked])).then((done) => {
                if (!done) return;
                leaveAdding();
                reloadMembers();
              })
            }
          >
            {t("add")}
          </button>
        </div>
      </Dialog>
    );
  }

  const field = (label: TextKey, value: string, set: (value: string) => void, placeholder?: TextKey) => (
    <label class="field">
      <span>{t(label)}</span>
      <input
        class="text-input"
        value={value}
        readOnly={!admin}
        placeholder={placeholder && t(placeholder)}
        onInput={(event) => set(event.currentTarget.value)}
      />
    </label>
  );

  return (
    <Dialog title={t("channel_settings")} onClose={close} className="contacts-dialog channel-dialog">
      <div class="pane-head">
        <Avatar name={channel.title} faceURL={channel.avatarUrl} group className="avatar avatar-lg" />
        <div>
          <div class="pane-name">{channel.title}</div>
          <div class="pane-id">
            {channel.subscriberCount} {t("subscribers")}
          </div>
        </div>
      </div>
      {stats && (
        <section class="channel-stats">
          <h3 class="pane-section">{t("statistics")}</h3>
          <div class="stat-grid">
            {STATS.map(([key, label]) => (
              <div class="stat" key={key}>
                <strong>{stats[key]}</strong>
                <span>{t(label)}</span>
              </div>
            ))}
          </div>
        </section>
      )}
      {field("channel_name", title, setTitle)}
      {isPublicChannel(channel) && field("public_link", username, setUsername, "channel_username_ph")}
      <label class="field">
        <span>{t("channel_desc")}</span>
        <textarea
          class="text-input"
          rows={3}
          value={description}
          readOnly={!admin}
          onInput={(event) => setDescription(event.currentTarget.value)}
        />
      </label>
      {admin && (
        <>
          {CHANNEL_SWITCHES.map((key) => (
            <label class="switch-row" key={key}>
              <span>{t(SWITCH_LABELS[key])}</span>
              <input
                type="checkbox"
                role="switch"
                name={key}
                checked={channel[key]}
                disabled={busy}
                onChange={() => flip(key)}
              />
            </label>
          ))}
          <div class="dialog-actions">
            <button class="primary" disabled={busy || title.trim() === ""} onClick={save}>
              {t("save")}
            </button>
          </div>
        </>
      )}
      <div class="pane-section-row">
        <h3 class="pane-section">
          {t("members")} ({members.length})
        </h3>
        {admin && (
          <button class="link-button" disabled={busy} onClick={() => setAdding(true)}>
            + {t("add_members")}
          </button>
        )}
      </div>
      <MemberGrid
        members={members}
        manager={admin}
        selfID={props.selfID}
        busy={busy}
        remove={(member) =>
          void runAfterYes("remove_member_confirm", () =>
            contacts.removeMember(groupID, [member.userID]),
          ).then((done) => done && reloadMembers())
        }
      />
      {error !== "" && <p class="form-error">{error}</p>}
      <div class="dialog-actions">
        {ownsChannel(channel) ? (
          <button
            class="danger"
            disabled={busy}
            onClick={() =>
              void runAfterYes("delete_channel_confirm", () => api.delete(channel.id)).then(
                (done) => done && props.gone(),
              )
            }
          >
            {t("delete_channel")}
          </button>
        ) : (
          channel.isSubscribed && (
            <button
              class="danger"
              disabled={busy}
              onClick={() =>
                void runAfterYes("leave_channel_confirm", () => api.leave(groupID)).then(
                  (done) => done && props.gone(),
                )
              }
            >
              {t("leave_channel")}
            </button>
          )
        )}
      </div>
    </Dialog>
  );
}
