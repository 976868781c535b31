import { useEffect, useState } from "preact/hooks";
import { getImClient } from "../core/host";
import { asRecord, asText } from "../chat/records";
import { Avatar } from "../ui/Avatar";
import { matchingMembers, memberName, type MemberChoice } from "./mentions";

// The group's members whose name holds the typed filter (at most 8 rows).
export function MentionPicker({
  groupID,
  filter,
  friendName,
  pick,
}: {
  groupID: string;
  filter: string;
  friendName: (userID: string) => string;
  pick: (member: MemberChoice) => void;
}) {
  const [members, setMembers] = useState<MemberChoice[]>([]);
  useEffect(() => {
    let live = true;
    getImClient()
      .getGroupMemberList({ groupID, filter: 0, offset: 0, count: 1000 })
      .then((answer) => {
        if (!live) return;
        const list = (Array.isArray(answer.data) ? answer.data : []).map(asRecord).filter((m) => m !== null);
        setMembers(
          list.map((member) => {
            const userID = asText(member.userID);
            return {
              userID,
              name: memberName({ userID, nickname: asText(member.nickname) }, friendName),
              faceURL: asText(member.faceURL),
            };
          }),
        );
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [groupID]);
  const shown = matchingMembers(members, filter);
  if (shown.length === 0) return null;
  return (
    <div class="mention-picker" role="listbox">
      {shown.map((member) => (
        <button
          key={member.userID}
          class="mention-row"
          role="option"
          onMouseDown={(event) => {
            event.preventDefault(); // keeps the caret in the input
            pick(member);
          }}
        >
          <Avatar name={member.name} faceURL={member.faceURL} />
          <span>{member.name}</span>
        </button>
      ))}
    </div>
  );
}
