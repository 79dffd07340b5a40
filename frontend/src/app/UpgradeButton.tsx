import { Button } from "../ui/Button";
import { openExternal } from "./openExternal";
import { sitePages } from "../config";

// Every upgrade button leads to the billing tab of the account page on the product web site.
export function UpgradeButton({ label, size = "sm" }: { label: string; size?: "sm" | "md" }) {
  return (
    <Button variant="upgrade" size={size} onClick={() => openExternal(sitePages.billing())}>
      {label}
    </Button>
  );
}
