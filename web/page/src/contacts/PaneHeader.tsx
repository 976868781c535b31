import { useTranslate } from "../i18n/locale";

// A pane's title line: the title and a close button, or a back button before the title.
export function PaneHeader(props: { title: string; close?: () => void; back?: () => void }) {
  const t = useTranslate();
  return (
    <header class="pane-header">
      {props.back && (
        <button class="icon-button" title={t("back")} onClick={props.back}>
          ‹
        </button>
      )}
      <h2>{props.title}</h2>
      {props.close && (
        <button class="icon-button" title={t("close")} onClick={props.close}>
          ×
        </button>
      )}
    </header>
  );
}
