import { useRef, useState } from "preact/hooks";
import { errorText } from "../errorText";
import { useTranslate } from "../i18n/locale";
import { session } from "../login/session";
import { uploadWithRetry } from "../media/upload";
import { Avatar } from "../ui/Avatar";
import { Spinner } from "../ui/Spinner";

interface ProfileEditorProps {
  nickname: string;
  faceURL: string;
  close: () => void;
}

// Edits a copy of the nickname and face address; a failure keeps what was entered.
export function ProfileEditor({ nickname: initialName, faceURL: initialFace, close }: ProfileEditorProps) {
  const t = useTranslate();
  const [nickname, setNickname] = useState(initialName);
  const [faceURL, setFaceURL] = useState(initialFace);
  const [uploading, setUploading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const chooser = useRef<HTMLInputElement>(null);

  const upload = async (file: File | undefined) => {
    if (!file) return;
    setUploading(true);
    setError("");
    try {
      setFaceURL(await uploadWithRetry(file));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setUploading(false);
      if (chooser.current) chooser.current.value = "";
    }
  };

  const save = async () => {
    setSaving(true);
    setError("");
    try {
      await session.updateSelfInfo({ nickname: nickname.trim(), faceURL: faceURL.trim() });
      close();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div class="profile-editor">
      <div class="field">
        <span>{t("avatar")}</span>
        <button class="avatar-pick" disabled={uploading} onClick={() => chooser.current?.click()}>
          <Avatar name={nickname || "Zelquin User"} faceURL={faceURL} />
          {uploading ? <Spinner /> : <span>{t("change_avatar")}</span>}
        </button>
        <input
          ref={chooser}
          type="file"
          accept="image/*"
          hidden
          onChange={(event) => void upload(event.currentTarget.files?.[0])}
        />
      </div>
      <label class="field">
        <span>{t("nickname")}</span>
        <input name="nickname" value={nickname} onInput={(event) => setNickname(event.currentTarget.value)} />
      </label>
      {error !== "" && <p class="form-error">{error}</p>}
      <div class="dialog-actions">
        <button disabled={saving} onClick={close}>
          {t("cancel")}
        </button>
        <button class="primary" disabled={saving || uploading} onClick={() => void save()}>
          {t("save")}
        </button>
      </div>
    </div>
  );
}
