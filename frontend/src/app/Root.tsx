// The screen gates: sign-in while there is no session, the offline screen while signed in
// without a network, else the main frame.
import { useEffect, useRef } from "react";
import { useMessages } from "../stores/messages";
import { TooltipProvider } from "../ui/Tooltip";
import { useOnline } from "../stores/online";
import { useSession } from "../stores/session";
import { FileChooserHost } from "../chooser/FileChooserHost";
import { LinkBanner } from "./LinkBanner";
import { wireDrops } from "../stores/editor";
import { MainFrame } from "./MainFrame";
import { OfflineScreen } from "./OfflineScreen";
import { SignInScreen } from "./SignInScreen";
import { StatusMessage } from "./StatusMessage";
import { onRootMount } from "./startup";

export function Root() {
  const signedIn = useSession((s) => s.signedIn);
  const online = useOnline((s) => s.online);
  useEffect(onRootMount, []);
  // From the start, so a song dropped on the sign-in or offline screen is refused with a notice.
  useEffect(wireDrops, []);
  // Back online: the main frame returns without the old failure text.
  const wasOnline = useRef(online);
  useEffect(() => {
    if (online && !wasOnline.current) useMessages.getState().dismissError();
    wasOnline.current = online;
  }, [online]);
  return (
    <TooltipProvider>
      {!signedIn ? <SignInScreen /> : !online ? <OfflineScreen /> : <MainFrame />}
      {(!signedIn || !online) && <StatusMessage />}
      <FileChooserHost />
      <LinkBanner />
    </TooltipProvider>
  );
}
