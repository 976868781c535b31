import { render } from "preact";
import { App } from "./app/App";
import "./i18n/locale";
import "./styles.css";

const root = document.getElementById("root");
if (root) render(<App />, root);
