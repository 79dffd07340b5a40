import { WifiOff } from "lucide-react";

export function OfflineScreen() {
  return (
    <main className="gate" data-testid="offline-screen">
      <div className="gate__card">
        <WifiOff size={40} aria-hidden className="gate__icon" />
        <h1 className="gate__title">You’re currently offline</h1>
        <p className="gate__lead">Tessaro Editor needs an internet connection for sign in, checks, and transcription.</p>
        <p className="gate__message" role="alert">
          You appear to be offline. Tessaro Editor needs an internet connection. Please reconnect and relaunch the app.
        </p>
        <p className="gate__tip">Tip: try turning Wi-Fi off and on again, or switch to another network.</p>
      </div>
    </main>
  );
}
