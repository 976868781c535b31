import { useState } from "preact/hooks";
import type { ContactsStore } from "../contacts/contactsStore";
import { useTranslate } from "../i18n/locale";
import { Avatar } from "../ui/Avatar";
import { Dialog } from "../ui/Dialog";
import { useAction } from "../ui/useAction";
import { PRIVATE_CHANNEL, PUBLIC_CHANNEL, type ChannelApi } from "./channelApi";

export interface CreateChannelDialogProps {
  api: ChannelApi;
  contacts: Pick<ContactsStore, "reloadGroups">;
  /** Gets the new channel's IM group, when the reply names one (its conversation opens then). */
  created(groupID: string): Promise<void> | void;
  close(): void;
}

export function CreateChannelDialog({ api, contacts, created, close }: CreateChannelDialogProps) {
  const t = useTranslate();
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [username, setUsername] = useState("");
  const [channelType, setChannelType] = useState(PUBLIC_CHANNEL);
  const { busy, error, run } = useAction();
  const confirm = () =>
    void run(async () => {
      const reply = await api.create({
        title: title.trim(),
        description: description.trim(),
        username: username.trim(),
        channelType,
      });
      await contacts.reloadGroups().catch(() => undefined);
      if (reply.imGroupId !== "") await created(reply.imGroupId);
      close();
    });
  return (
    <Dialog title={t("create_channel")} onClose={close} className="contacts-dialog channel-dialog">
      <div class="channel-head">
        <Avatar name={title} group className="avatar avatar-lg" />
      </div>
      <label class="field">
        <span>{t("channel_name")}</span>
        <input
          class="text-input"
          name="title"
          placeholder={t("channel_name_ph")}
          value={title}
          onInput={(event) => setTitle(event.currentTarget.value)}
        />
      </label>
      <label class="field">
        <span>{t("channel_desc")}</span>
        <textarea
          class="text-input"
          rows={3}
          placeholder={t("channel_desc_ph")}
          value={description}
          onInput={(event) => setDescription(event.currentTarget.value)}
        />
      </label>
      <label class="field">
        <span>{t("channel_username")}</span>
        <input
          class="text-input"
          name="username"
          placeholder={t("channel_username_ph")}
          value={username}
          onInput={(event) => setUsername(event.currentTarget.value)}
        />
      </label>
      <div class="segmented">
        {(
          [
            [PUBLIC_CHANNEL, "channel_public"],
            [PRIVATE_CHANNEL, "channel_private"],
          ] as const
        ).map(([type, label]) => (
          <button
            key={type}
            class={channelType === type ? "active" : ""}
            onClick={() => setChannelType(type)}
          >
            {t(label)}
          </button>
        ))}
      </div>
      {error !== "" && <p class="form-error">{error}</p>}
      <div class="dialog-actions">
        <button onClick={close}>{t("cancel")}</button>
        <button class="primary" disabled={busy || title.trim() === ""} onClick={confirm}>
          {t("confirm")}
        </button>
      </div>
    </Dialog>
  );
}
