import { LogOut } from "lucide-react";
import { Drawer } from "../ui/Drawer";
import { Button } from "../ui/Button";
import { Tabs } from "../ui/Tabs";
import { useSession } from "../stores/session";
import { useUi, type AccountTab as TabKey } from "../stores/ui";
import { AccountTab } from "./AccountTab";
import { BillingTab } from "./BillingTab";
import { PlanCard } from "./PlanCard";
import { SettingsTab } from "./SettingsTab";
import { UsageTab } from "./UsageTab";

export function AccountDrawer() {
  const open = useUi((s) => s.accountOpen);
  const setOpen = useUi((s) => s.setAccountOpen);
  const tab = useUi((s) => s.accountTab);
  const setTab = useUi((s) => s.setAccountTab);
  const user = useSession((s) => s.user);
  const signOut = useSession((s) => s.signOut);
  return (
    <Drawer
      open={open}
      onOpenChange={setOpen}
      title="Account"
      header={
        <div className="account-head">
          <span className="avatar avatar--lg" aria-hidden>
            {(user?.name[0] ?? "U").toUpperCase()}
          </span>
          <div className="account-head__who">
            <span className="account-head__name">{user?.name || "User"}</span>
            <span className="muted small">{user?.email}</span>
          </div>
        </div>
      }
      footer={
        <>
          <img src="/logo.svg" alt="" width={20} height={20} />
          <Button variant="ghost" size="sm" onClick={signOut}>
            <LogOut size={14} aria-hidden /> Sign Out
          </Button>
        </>
      }
    >
      <PlanCard />
      <Tabs<TabKey>
        label="Account sections"
        value={tab}
        onValueChange={setTab}
        items={[
          { value: "account", label: "Account", content: <AccountTab /> },
          { value: "usage", label: "Usage", content: <UsageTab /> },
          { value: "billing", label: "Billing", content: <BillingTab /> },
          { value: "settings", label: "Settings", content: <SettingsTab /> },
        ]}
      />
    </Drawer>
  );
}
