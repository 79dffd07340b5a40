// The signed-in session and the account records that hang on it: user view, subscription,
// plan and usage history.
import PocketBase, { type RecordModel } from "pocketbase";
import { create } from "zustand";
import { bridge } from "../bridge/bridge";
import { fetchBilling, fetchUsage, type UsageItem } from "../lib/cloud";
import { signInErrorText } from "../lib/errors";
import { needsRefresh } from "../lib/jwt";
import type { Plan, Subscription } from "../lib/plan";
import { cloudBase, recordClient } from "./cloudClient";
import { useEditor } from "./editor";
import { useUi } from "./ui";
import { useWords } from "./words";

export interface UserView {
  id: string;
  email: string;
  name: string;
  avatarUrl: string | null;
  createdAt: string;
}

interface SessionState {
  signedIn: boolean;
  signingIn: boolean;
  signInError: string;
  user: UserView | null;
  subscription: Subscription | null;
  plan: Plan | null;
  usage: UsageItem[];
  usageTotal: number;
  signIn: () => Promise<void>;
  // Gives up a sign-in whose consent page the user closed; the button works again.
  cancelSignIn: () => void;
  signOut: () => void;
  refreshIfNeeded: () => Promise<void>;
  loadBilling: () => Promise<void>;
}

export function userView(record: RecordModel | null): UserView | null {
  if (!record) return null;
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  const email = str(record.email);
  const avatar = str(record.avatar);
  return {
    id: str(record.id),
    email,
    name: str(record.name) || email,
    avatarUrl: avatar ? recordClient().files.getURL(record, avatar) : null,
    createdAt: str(record.created),
  };
}

const signedOutRecords = { user: null, subscription: null, plan: null, usage: [], usageTotal: 0 };

// In browser mode the consent page opens in a new tab of the user's browser. Browsers only
// allow that in answer to the click itself, and the address is known only later, so the tab
// is opened at once and sent to the address when it is known.
function openConsentTarget(): { open: (url: string) => Promise<void>; abandon: () => void } {
  if (bridge().transport.kind !== "http") return { open: (url) => bridge().openURL(url), abandon: () => {} };
  const tab = window.open("", "_blank");
  if (tab) tab.opener = null;
  return {
    open: async (url) => {
      if (!/^https?:\/\//i.test(url)) throw new Error(`cannot open "${url}": only http and https addresses are opened`);
      if (tab && !tab.closed) tab.location.href = url;
      else await bridge().openURL(url);
    },
    abandon: () => {
      try {
        // Still blank means the consent page never opened in it.
        if (tab && !tab.closed && tab.location.href === "about:blank") tab.close();
      } catch {
        // It shows another site's page now, which the user closes.
      }
    },
  };
}

// The sign-in waits on the service's realtime stream, which only ends when the consent page
// answers or the stream drops; a closed consent tab answers never. The wait runs on a client of
// its own whose requests can be cancelled (the shared client's loads must not cancel each other).
const SIGN_IN_KEY = "signin";
let signInClient: PocketBase | null = null;
let abandonSignIn: (() => void) | null = null;

export const useSession = create<SessionState>((set, get) => {
  const pb = recordClient();
  const valid = pb.authStore.isValid;
  return {
    signedIn: valid,
    signingIn: false,
    signInError: "",
    ...signedOutRecords,
    user: valid ? userView(pb.authStore.record) : null,

    signIn: async () => {
      if (get().signingIn) return;
      set({ signInError: "", signingIn: true });
      const target = openConsentTarget();
      signInClient ??= new PocketBase(pb.baseURL, pb.authStore, "en-US");
      const client = signInClient;
      let abandoned = false;
      abandonSignIn = () => {
        abandoned = true;
        client.cancelRequest(SIGN_IN_KEY);
        target.abandon();
      };
      try {
        const auth = await client.collection("users").authWithOAuth2({
          provider: "google",
          requestKey: SIGN_IN_KEY,
          urlCallback: (url) => {
            if (abandoned) return;
            target.open(url).catch((err: unknown) => console.error("[signin] cannot open the consent page", err));
          },
        });
        abandonSignIn = null;
        if (abandoned) return;
        set({ user: userView(auth.record), signedIn: true, signingIn: false });
        await get().loadBilling().catch(() => {});
        void useWords.getState().load();
        void get().loadBilling().catch(() => {});
      } catch (err) {
        abandonSignIn = null;
        target.abandon();
        if (abandoned) return;
        set({ ...signedOutRecords, signingIn: false, signInError: signInErrorText(err) });
      }
    },

    cancelSignIn: () => {
      if (!get().signingIn) return;
      abandonSignIn?.();
      abandonSignIn = null;
      set({ signingIn: false, signInError: "" });
    },

    signOut: () => {
      pb.authStore.clear();
      set({ ...signedOutRecords, signedIn: false });
      useEditor.getState().clearEditor();
      useUi.getState().setAccountOpen(false);
    },

    refreshIfNeeded: async () => {
      if (!pb.authStore.isValid || !needsRefresh(pb.authStore.token)) return;
      try {
        const auth = await pb.collection("users").authRefresh();
        set({ user: userView(auth.record) });
      } catch (err) {
        // The old token stays; the next start tries again.
        console.warn("[session] refresh failed", err);
      }
    },

    loadBilling: async () => {
      if (!pb.authStore.isValid) return;
      const token = pb.authStore.token;
      const { subscription, plan } = await fetchBilling(cloudBase(), token);
      set({ subscription, plan });
      const usage = await fetchUsage(cloudBase(), token);
      set({ usage: usage.items, usageTotal: usage.total });
    },
  };
});
