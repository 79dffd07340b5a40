// Before a render that asks for more new instrumental pieces than the plan has left: which
// words go past the allowance, and whether they take another effect, render as they are (the
// words that get no piece are muted), or the export stops.
import { useEffect, useState } from "react";
import { effectOptions } from "../lib/effects";
import { namedWords, shortfallText } from "../lib/instrumentalShortfall";
import { soundLabel } from "../lib/sounds";
import { useRender } from "../stores/render";
import { useSounds } from "../stores/sounds";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";
import { Select } from "../ui/Select";

export function ShortfallDialog() {
  const shortfall = useRender((s) => s.shortfall);
  const sound = useSounds((s) => soundLabel(s.library, s.chosenId));
  const [effect, setEffect] = useState("mute");
  useEffect(() => {
    if (shortfall) setEffect("mute");
  }, [shortfall]);
  const answer = useRender.getState().answerShortfall;
  const n = shortfall?.over.length ?? 0;
  return (
    <Dialog
      open={!!shortfall}
      onOpenChange={(open) => !open && answer("cancel")}
      title="Not enough instrumental pieces left"
      description={shortfall ? shortfallText(shortfall) : ""}
      className="dialog--warn shortfall"
      footer={
        <>
          <Button variant="ghost" onClick={() => answer("cancel")}>
            Cancel
          </Button>
          <Button onClick={() => answer("anyway")}>Render anyway</Button>
          <Button variant="primary" onClick={() => answer({ switchTo: effect })}>
            Switch and render
          </Button>
        </>
      }
    >
      <p className="small" data-testid="shortfall-words">
        {n === 1 ? "Past the allowance: " : `Past the allowance (${n} words): `}
        {shortfall ? namedWords(shortfall.over) : ""}
      </p>
      <div className="shortfall__switch">
        <span className="small">
          Switch {n === 1 ? "it" : "them"} to
        </span>
        <Select
          label="Effect for the words past the allowance"
          value={effect}
          onValueChange={setEffect}
          options={effectOptions(sound, "absent")}
        />
      </div>
      <p className="muted small">Rendered anyway, the words that get no piece are muted.</p>
    </Dialog>
  );
}
