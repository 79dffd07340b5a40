import { useEffect } from "react";
import { AccountDrawer } from "../account/AccountDrawer";
import { useAppInfo } from "../stores/appInfo";
import { ErrorBanner } from "./ErrorBanner";
import { Header } from "./Header";
import { StatusMessage } from "./StatusMessage";
import { Welcome } from "./Welcome";

export function MainFrame() {
  // The panel's FFmpeg status and version are asked once, when the frame is first built.
  useEffect(() => useAppInfo.getState().ask(), []);
  return (
    <div className="frame">
      <Header />
      <div className="frame__banner">
        <ErrorBanner />
      </div>
      <Welcome />
      <StatusMessage />
      <AccountDrawer />
    </div>
  );
}
