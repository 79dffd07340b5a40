import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { bridge, call, cancelCall, on } from "./bridge/bridge";
import { StartScreen } from "./StartScreen";
import "./styles.css";

// Automation (end-to-end tests) reaches the same bridge the screens use.
(window as unknown as { __tessaro: unknown }).__tessaro = { call, cancel: cancelCall, on, bridge };

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <StartScreen />
  </StrictMode>,
);
bridge().ready();
