// A stand-in media element for the player's tests: time, duration, play and pause with their
// events, and a source that becomes playable (or fails) a moment after it is loaded. jsdom's
// own element plays nothing.
export class FakeMedia extends EventTarget {
  currentTime = 0;
  duration = NaN;
  paused = true;
  ended = false;
  readyState = 0;
  error: { code: number; message: string } | null = null;
  volume = 1;
  muted = false;
  preload = "";
  src = "";
  loads = 0;
  failNext = false;
  // How long a load takes: time enough for another load to overtake it.
  loadMs = 1;
  constructor(readonly length = 360) {
    super();
  }
  load() {
    this.loads += 1;
    const fail = this.failNext;
    this.failNext = false;
    const src = this.src;
    this.readyState = 0;
    this.currentTime = 0;
    this.duration = NaN;
    if (!src) return;
    setTimeout(() => {
      if (this.src !== src) return;
      if (fail) {
        this.error = { code: 4, message: "unsupported" };
        this.dispatchEvent(new Event("error"));
      } else {
        this.error = null;
        this.duration = this.length;
        this.readyState = 4;
        this.dispatchEvent(new Event("canplay"));
      }
    }, this.loadMs);
  }
  async play() {
    if (!this.paused) return;
    this.paused = false;
    this.ended = false;
    this.dispatchEvent(new Event("play"));
  }
  pause() {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }
  removeAttribute(name: string) {
    if (name === "src") this.src = "";
  }
}
