// The feedback form: its message, sending it as a record of the signed-in user, and the
// screen it was opened from.
import { create } from "zustand";
import { environmentReport } from "../config";
import { normalizeError } from "../lib/errors";
import { feedbackRecord, type FeedbackScreen } from "../lib/feedback";
import { recordClient } from "./cloudClient";
import { useSession } from "./session";

export const CLOSE_AFTER_SENT_MS = 800;

interface FeedbackState {
  open: boolean;
  message: string;
  sending: boolean;
  error: string;
  success: string;
  screen: FeedbackScreen;
  openForm: (screen: FeedbackScreen) => void;
  cancel: () => void;
  setMessage: (message: string) => void;
  send: () => Promise<void>;
}

let closeTimer: ReturnType<typeof setTimeout> | undefined;

export const useFeedback = create<FeedbackState>((set, get) => ({
  open: false,
  message: "",
  sending: false,
  error: "",
  success: "",
  screen: "welcome",
  openForm: (screen) => {
    clearTimeout(closeTimer);
    set({ open: true, screen, error: "", success: "" });
  },
  cancel: () => {
    clearTimeout(closeTimer);
    set({ open: false, message: "", error: "", success: "" });
  },
  setMessage: (message) => set({ message }),
  send: async () => {
    if (get().sending) return;
    set({ sending: true, error: "", success: "" });
    try {
      const { message, screen } = get();
      if (!message.trim()) throw new Error("Please enter your feedback before sending.");
      const session = useSession.getState();
      const userId = session.user?.id;
      if (!userId) throw new Error("You must be signed in to send feedback.");
      let environment = null;
      try {
        environment = environmentReport();
      } catch {
        // Counts as not available.
      }
      const record = feedbackRecord({
        userId,
        message,
        screen,
        environment,
        userAgent: navigator.userAgent,
        locale: navigator.language,
        timezoneOffsetMinutes: new Date().getTimezoneOffset(),
        tier: session.subscription?.tier ?? null,
      });
      await recordClient().collection("feedback").create(record);
      set({ success: "Thanks — feedback sent.", message: "" });
      clearTimeout(closeTimer);
      closeTimer = setTimeout(() => set({ open: false, success: "" }), CLOSE_AFTER_SENT_MS);
    } catch (err) {
      set({ error: normalizeError(err) });
    } finally {
      set({ sending: false });
    }
  },
}));
