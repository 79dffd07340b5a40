// Undo and redo by snapshots: the state is read before an action and compared after it, and a
// changed state keeps the "before" as one step. Actions run inside other actions (a reset that
// clears the selection, an effect for all words set word by word) fold into the outermost one,
// so one user action is always one step.
export const HISTORY_LIMIT = 200;

export class History<T> {
  private past: T[] = [];
  private future: T[] = [];
  private depth = 0;
  private before: T | null = null;

  constructor(
    private readonly read: () => T,
    private readonly write: (state: T) => void,
    private readonly same: (a: T, b: T) => boolean,
    private readonly changed: () => void = () => {},
    readonly limit = HISTORY_LIMIT,
  ) {}

  get canUndo(): boolean {
    return this.past.length > 0;
  }
  get canRedo(): boolean {
    return this.future.length > 0;
  }
  get size(): number {
    return this.past.length;
  }

  step<R>(action: () => R): R {
    if (this.depth++ === 0) this.before = this.read();
    try {
      return action();
    } finally {
      if (--this.depth === 0) {
        const before = this.before as T;
        this.before = null;
        if (!this.same(before, this.read())) {
          this.past.push(before);
          if (this.past.length > this.limit) this.past.splice(0, this.past.length - this.limit);
          this.future = [];
          this.changed();
        }
      }
    }
  }

  undo(): boolean {
    return this.move(this.past, this.future);
  }
  redo(): boolean {
    return this.move(this.future, this.past);
  }

  clear(): void {
    if (this.past.length === 0 && this.future.length === 0) return;
    this.past = [];
    this.future = [];
    this.changed();
  }

  private move(from: T[], to: T[]): boolean {
    const state = from.pop();
    if (state === undefined) return false;
    to.push(this.read());
    this.write(state);
    this.changed();
    return true;
  }
}

// Arrays of flat records (selection entries, regions) compared field by field.
export function sameRecords(a: readonly object[], b: readonly object[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  return a.every((x, i) => {
    const y = b[i];
    if (x === y) return true;
    const kx = Object.keys(x);
    if (kx.length !== Object.keys(y).length) return false;
    return kx.every((k) => (x as Record<string, unknown>)[k] === (y as Record<string, unknown>)[k]);
  });
}

export function sameSet<T>(a: ReadonlySet<T>, b: ReadonlySet<T>): boolean {
  if (a === b) return true;
  if (a.size !== b.size) return false;
  for (const x of a) if (!b.has(x)) return false;
  return true;
}
