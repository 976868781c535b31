import { friendKey, type Friend } from "./records";

interface FriendPickerProps {
  friends: readonly Friend[];
  ticked: ReadonlySet<string>;
  setTicked(ticked: ReadonlySet<string>): void;
  /** Shown when there is nobody to pick. */
  empty: string;
}

// Friends by display key with check boxes (group creation, invitations, adding channel members).
export function FriendPicker({ friends, ticked, setTicked, empty }: FriendPickerProps) {
  if (friends.length === 0) return <p class="dialog-note">{empty}</p>;
  const toggle = (userID: string) => {
    const next = new Set(ticked);
    if (next.has(userID)) next.delete(userID);
    else next.add(userID);
    setTicked(next);
  };
  return (
    <div class="friend-picker">
      {friends.map((friend) => (
        <label class="picker-row" key={friend.userID}>
          <input type="checkbox" checked={ticked.has(friend.userID)} onChange={() => toggle(friend.userID)} />
          <span>{friendKey(friend)}</span>
        </label>
      ))}
    </div>
  );
}
