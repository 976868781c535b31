import { useEffect, useMemo } from "preact/hooks";
import { useTranslate } from "../i18n/locale";

// The photos and videos waiting to be sent together; the preview URLs go when the list changes.
export function AttachTray({ files, remove }: { files: readonly File[]; remove: (file: File) => void }) {
  const t = useTranslate();
  const previews = useMemo(() => files.map((file) => URL.createObjectURL(file)), [files]);
  useEffect(() => () => previews.forEach((url) => URL.revokeObjectURL(url)), [previews]);
  return (
    <div class="attach-tray">
      <div class="attach-tray-items">
        {files.map((file, index) => (
          <div key={previews[index]} class="attach-thumb">
            {file.type.startsWith("video/") ? (
              <>
                <video src={previews[index]} muted preload="metadata" />
                <span class="attach-play">▶</span>
              </>
            ) : (
              <img src={previews[index]} alt={file.name} />
            )}
            <button class="attach-remove" title={t("remove")} onClick={() => remove(file)}>
              ✕
            </button>
          </div>
        ))}
      </div>
      <div class="attach-hint">{t("caption_hint")}</div>
    </div>
  );
}
