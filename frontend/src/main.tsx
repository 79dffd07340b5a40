import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { bridge, call, cancelCall, on } from "./bridge/bridge";
import { Root } from "./app/Root";
import { player } from "./player/audioPlayer";
import { previewElement } from "./stores/preview";
import { beforeFirstScreen } from "./app/startup";
import "./styles/tokens.css";
import "./styles/app.css";
import "./styles/editor.css";
import "./styles/batch.css";

// Automation (end-to-end tests) reaches the same bridge and player the screens use.
(window as unknown as { __tessaro: unknown }).__tessaro = { call, cancel: cancelCall, on, bridge, player, preview: previewElement };

beforeFirstScreen();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
bridge().ready();
