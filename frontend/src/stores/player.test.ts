// The playback store over the real player and stand-in elements: Play after Pause resumes, and
// the track toggle switches takes at the same position, playing or paused as before.
import { beforeEach, describe, expect, it, vi } from "vitest";

const backend = vi.hoisted(() => ({ GetAudioURL: vi.fn(), GetWaveformPeaks: vi.fn(), WriteLog: vi.fn() }));
vi.mock("../bridge/methods", () => ({ App: backend }));
vi.mock("../bridge/bridge", () => ({ on: () => () => {}, bridge: () => ({ openURL: vi.fn() }) }));

const elements = vi.hoisted(() => [] as unknown[]);
vi.mock("../player/audioPlayer", async (original) => {
  const real = await original<typeof import("../player/audioPlayer")>();
  const { FakeMedia } = await import("../player/fakeMedia");
  const shared = new real.AudioPlayer(() => {
    const f = new FakeMedia(200);
    elements.push(f);
    return f as unknown as HTMLAudioElement;
  });
  return { ...real, player: () => shared };
});

import { player } from "../player/audioPlayer";
import type { FakeMedia } from "../player/fakeMedia";
import { useMessages } from "./messages";
import { usePlayer } from "./player";

const [song, edited] = ["/m/song.mp3", "/m/song (clean).mp3"];
const heard = () => player().media as unknown as FakeMedia;

beforeEach(() => {
  backend.GetAudioURL.mockReset().mockImplementation(async (p: string) => `/bridge/media/${encodeURIComponent(p)}`);
  backend.GetWaveformPeaks.mockReset().mockImplementation(() =>
    Object.assign(Promise.resolve({ duration: 200, perSecond: 100, channels: [[1]] }), { cancel: vi.fn(), callId: "c" }),
  );
  backend.WriteLog.mockResolvedValue(null);
  usePlayer.getState().reset();
  useMessages.getState().resetEditor();
  useMessages.getState().selectFile(song);
});

describe("playback", () => {
  it("Play after Pause resumes where Pause left it, without loading again", async () => {
    const p = usePlayer.getState();
    await p.playOriginal();
    heard().currentTime = 83.4;
    await usePlayer.getState().togglePlay();
    expect(usePlayer.getState().playing).toBe(false);
    expect(heard().paused).toBe(true);
    await usePlayer.getState().togglePlay();
    expect(heard().paused).toBe(false);
    expect(heard().currentTime).toBeCloseTo(83.4);
    expect(usePlayer.getState()).toMatchObject({ playing: true, playingTrack: "original" });
    expect(backend.GetAudioURL).toHaveBeenCalledTimes(1);
  });

  it("the toggle plays the chosen take from the position the other one had", async () => {
    await usePlayer.getState().playOriginal();
    heard().currentTime = 42;
    useMessages.setState({ editedOutputPath: edited, editedReady: true });

    // Playing: the edited take goes on from the same point.
    await usePlayer.getState().selectTrack("edited");
    expect(player().currentSource()).toBe(edited);
    expect(heard().currentTime).toBeCloseTo(42);
    expect(heard().paused).toBe(false);
    expect(elements.filter((e) => !(e as FakeMedia).muted)).toEqual([heard()]);
    expect(usePlayer.getState()).toMatchObject({ activeTrack: "edited", playingTrack: "edited", playing: true });

    // Paused: the original starts playing at the edited take's position, not from the top.
    await usePlayer.getState().togglePlay();
    heard().currentTime = 61.25;
    await usePlayer.getState().selectTrack("original");
    expect(player().currentSource()).toBe(song);
    expect(heard().currentTime).toBeCloseTo(61.25);
    expect(heard().paused).toBe(false);
    expect(usePlayer.getState()).toMatchObject({ activeTrack: "original", playingTrack: "original", playing: true });

    // The toggle of the take already playing changes nothing.
    await usePlayer.getState().selectTrack("original");
    expect(heard().paused).toBe(false);
    expect(backend.GetAudioURL.mock.calls.map((c) => c[0])).toEqual([song, edited]);
  });

  it("Edited does nothing before an export", async () => {
    await usePlayer.getState().selectTrack("edited");
    expect(usePlayer.getState().activeTrack).toBe("original");
    expect(backend.GetAudioURL).not.toHaveBeenCalled();
  });
});
