// The screen gates: sign-in while there is no session, the offline screen while signed in
// without a network, else the main frame.
import { useEffect, useRef } from "react";
import { useMessages } from "../stores/messages";
import { TooltipProvider } from "../ui/Tooltip";
import { useOnline } from "../stores/online";
import { useSession } from "../stores/session";
import { FileChooserHost } from "../chooser/FileChooserHost";
import { LinkBanner } from "./LinkBanner";
import { MainFrame } from "./MainFrame";
import { OfflineScreen } from "./OfflineScreen";
import { SignInScreen } from "./SignInScreen";
import { onRootMount } from "./startup";

export function Root() {
  const signedIn = useSession((s) => s.signedIn);
  const online = useOnline((s) => s.online);
  useEffect(onRootMount, []);
  // Back online: the main frame returns without the old failure text.
  const wasOnline = useRef(online);
  useEffect(() => {
    if (online && !wasOnline.current) useMessages.getState().dismissError();
    wasOnline.current = online;
  }, [online]);
  return (
    <TooltipProvider>
      {!signedIn ? <SignInScreen /> : !online ? <OfflineScreen /> : <MainFrame />}
      <FileChooserHost />
      <LinkBanner />
    </TooltipProvider>
  );
}
