import { useTranslate } from "../i18n/locale";
import { Avatar } from "../ui/Avatar";
import { Role, type Member } from "./records";

interface MemberGridProps {
  members: readonly Member[];
  /** Whether the viewer may remove members at all (managers); then every normal member but oneself. */
  manager: boolean;
  selfID: string;
  busy: boolean;
  remove(member: Member): void;
}

// The members of a group or channel: avatar, name, the owner or admin tag, and the remove button.
export function MemberGrid({ members, manager, selfID, busy, remove }: MemberGridProps) {
  const t = useTranslate();
  return (
    <div class="member-grid">
      {members.map((member) => {
        const name = member.nickname || member.userID;
        return (
          <div class="member-cell" key={member.userID}>
            <Avatar name={name} faceURL={member.faceURL} />
            <span class="member-name">{name}</span>
            {member.roleLevel === Role.owner && <span class="member-tag">{t("owner")}</span>}
            {member.roleLevel === Role.admin && <span class="member-tag">{t("admin")}</span>}
            {manager && member.roleLevel === Role.member && member.userID !== selfID && (
              <button
                class="member-remove"
                title={t("remove")}
                disabled={busy}
                onClick={() => remove(member)}
              >
                ×
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}
