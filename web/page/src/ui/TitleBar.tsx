import { useEffect, useState } from "preact/hooks";
import { DRAG_REGION_ATTRIBUTE, shell } from "../shell/shell";
import logoUrl from "../assets/zelquin-logo.jpg";
import { CloseIcon, MaximizeIcon, MinimizeIcon, RestoreIcon } from "./icons";

const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "true" };

// The page draws its own title bar. The shell's page script moves the window on a press on the bare
// bar (drag-region attribute) and toggles maximisation on a double click there.
export function TitleBar({ title = "Zelquin" }: { title?: string }) {
  const [maximized, setMaximized] = useState(false);

  const refresh = () =>
    shell.window.isMaximized().then(
      (value) => setMaximized(value === true),
      () => undefined,
    );

  useEffect(() => {
    void refresh();
  }, []);

  const toggleMaximize = () => {
    shell.window
      .toggleMaximize()
      .catch(() => undefined)
      .then(refresh);
  };

  return (
    <header class="titlebar" {...dragRegion}>
      <div class="titlebar-brand" {...dragRegion}>
        <img class="titlebar-logo" src={logoUrl} alt="" draggable={false} />
        <span class="titlebar-title">{title}</span>
      </div>
      <div class="titlebar-buttons">
        <button
          class="titlebar-button"
          title="Minimize"
          onClick={() => void shell.window.minimize().catch(() => undefined)}
        >
          <MinimizeIcon />
        </button>
        <button class="titlebar-button" title={maximized ? "Restore" : "Maximize"} onClick={toggleMaximize}>
          {maximized ? <RestoreIcon /> : <MaximizeIcon />}
        </button>
        <button
          class="titlebar-button titlebar-close"
          title="Close"

          onClick={() => void shell.window.close().catch(() => undefined)}
        >
          <CloseIcon />
        </button>
      </div>
    </header>
  );
}
