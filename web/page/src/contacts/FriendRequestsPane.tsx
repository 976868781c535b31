import { useState } from "preact/hooks";
import { errorText } from "../errorText";
import { useTranslate } from "../i18n/locale";
import { PaneHeader } from "./PaneHeader";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { useAction } from "../ui/useAction";
import type { ContactsStore } from "./contactsStore";
import { HandleResult, handleResultText, type Application } from "./records";

interface PaneProps {
  contacts: ContactsStore;
  close(): void;
}

function ApplicationRow({
  application,
  note,
  children,
}: {
  application: Application;
  note: string;
  children: preact.ComponentChildren;
}) {
  const name = application.nickname || application.userID;
  return (
    <div class="contact-row static">
      <Avatar name={name} faceURL={application.faceURL} />
      <div class="contact-row-text">
        <div class="contact-name">{name}</div>
        <div class="contact-sub multiline">{application.reqMsg || note}</div>
      </div>
      {children}
    </div>
  );
}

export function FriendRequestsPane({ contacts, close }: PaneProps) {
  const t = useTranslate();
  const received = useStore(contacts.store, (state) => state.recvApplications);
  const sent = useStore(contacts.store, (state) => state.sentApplications);
  // Each applicant's buttons are disabled while that applicant's answer runs.
  const [running, setRunning] = useState<ReadonlySet<string>>(new Set());
  const [error, setError] = useState("");
  const answer = async (userID: string, work: (userID: string) => Promise<void>) => {
    setRunning((held) => new Set(held).add(userID));
    setError("");
    try {
      await work(userID);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRunning((held) => {
        const next = new Set(held);
        next.delete(userID);
        return next;
      });
    }
  };
  return (
    <section class="contact-pane">
      <PaneHeader title={t("friend_requests")} close={close} />
      <h3 class="pane-section">{t("received")}</h3>
      {received.length === 0 && <p class="pane-empty">{t("no_requests")}</p>}
      {received.map((application) => (
        <ApplicationRow key={`r-${application.userID}`} application={application} note={t("wants_to_add")}>
          {application.handleResult === HandleResult.pending ? (
            <div class="row-buttons">
              <button
                class="primary"
                disabled={running.has(application.userID)}
                onClick={() => void answer(application.userID, contacts.acceptRequest)}
              >
                {t("accept")}
              </button>
              <button
                disabled={running.has(application.userID)}
                onClick={() => void answer(application.userID, contacts.declineRequest)}
              >
                {t("decline")}
              </button>
            </div>
          ) : (
            <span class="row-status">{t(handleResultText(application.handleResult))}</span>
          )}
        </ApplicationRow>
      ))}
      {sent.length > 0 && (
        <>
          <h3 class="pane-section">{t("sent_label")}</h3>
          {sent.map((application) => (
            <ApplicationRow
              key={`s-${application.userID}`}
              application={application}
              note={t("friend_request")}
            >
              <span class="row-status">{t(handleResultText(application.handleResult))}</span>
            </ApplicationRow>
          ))}
        </>
      )}
      {error !== "" && <p class="form-error">{error}</p>}
    </section>
  );
}

export function BlockedUsersPane({ contacts, close }: PaneProps) {
  const t = useTranslate();
  const blocked = useStore(contacts.store, (state) => state.blacklist);
  const { busy, error, run } = useAction();
  return (
    <section class="contact-pane">
      <PaneHeader title={t("blocked_users")} close={close} />
      {blocked.length === 0 && <p class="pane-empty">{t("no_blocked")}</p>}
      {blocked.map((user) => {
        const name = user.nickname || user.userID;
        return (
          <div class="contact-row static" key={user.userID}>
            <Avatar name={name} faceURL={user.faceURL} />
            <div class="contact-row-text">
              <div class="contact-name">{name}</div>
              <div class="contact-sub">ID: {user.userID}</div>
            </div>
            <button disabled={busy} onClick={() => void run(() => contacts.unblock(user.userID))}>
              {t("unblock")}
            </button>
          </div>
        );
      })}
      {error !== "" && <p class="form-error">{error}</p>}
    </section>
  );
}
