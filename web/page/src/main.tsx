import { render } from "preact";
import { App } from "./app/App";
import { startCoreHost } from "./core/host";
import "./i18n/locale";
import "./styles.css";

// The IM core's host starts before any screen: file system, engine bridge, log hook, core, watch.
startCoreHost();

const root = document.getElementById("root");
if (root) render(<App />, root);
