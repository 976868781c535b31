import { useEffect, useState } from "preact/hooks";
import { avatarColor, avatarLetter } from "./avatarLook";
import { safeFaceUrl } from "./faceUrl";
import { GroupIcon } from "./icons";

interface AvatarProps {
  name: string;
  faceURL?: string;
  className?: string;
  group?: boolean;
}

// A picture when there is one that loads; else the group glyph or the name's letter on its colour.
export function Avatar({ name, faceURL = "", className = "avatar", group = false }: AvatarProps) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [faceURL]);
  const source = safeFaceUrl(faceURL);
  if (source !== null && !failed) {
    return (
      <img
        class={className}
        src={source}
        alt=""
        referrerPolicy="no-referrer"
        draggable={false}
        onError={() => setFailed(true)}
      />
    );
  }
  if (group) {
    return (
      <div class={`${className} avatar-fallback avatar-group`}>
        <GroupIcon />
      </div>
    );
  }
  return (
    <div class={`${className} avatar-fallback`} style={{ background: avatarColor(name) }}>
      {avatarLetter(name)}
    </div>
  );
}
