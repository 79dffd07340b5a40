#!/usr/bin/env bash
# Synthesises the four effect sounds embedded in the program. Run from the repository root;
# the results are committed under assets/, so this is only needed to change them.
set -euo pipefail
out=${1:-assets}
mkdir -p "$out"
enc=(-ac 2 -ar 44100 -c:a libmp3lame -b:a 128k -map_metadata -1 -fflags +bitexact -flags:a +bitexact)

# A record scratch: a tone pushed back and forth (phase wobble) with vinyl hiss, gated by the
# hand's strokes.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i \
  "aevalsrc='(0.55*sin(2*PI*180*t+38*sin(2*PI*5*t))+0.2*(random(0)*2-1))*pow(abs(sin(2*PI*5*t)),0.6)*min(1,t*40)*min(1,(0.9-t)*40)':s=44100:d=0.9" \
  "${enc[@]}" "$out/scratch.mp3"

# The 800 Hz censor beep.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=800:sample_rate=44100:duration=2" \
  -af "volume=0.5,afade=t=in:d=0.005,afade=t=out:st=1.995:d=0.005" "${enc[@]}" "$out/beep.mp3"

# White noise.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "anoisesrc=color=white:amplitude=0.35:sample_rate=44100:duration=2:seed=7" \
  "${enc[@]}" "$out/white_noise.mp3"

# A radio tuner sweeping across stations: a falling then rising whistle over static.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i \
  "aevalsrc='0.3*sin(2*PI*(400*t+900*t*t*(1-t/4)))+0.18*(random(0)*2-1)*(0.6+0.4*sin(2*PI*0.7*t))':s=44100:d=4" \
  -af "lowpass=f=6000,afade=t=in:d=0.05,afade=t=out:st=3.9:d=0.1" "${enc[@]}" "$out/radio_tuner.mp3"

ls -l "$out"/*.mp3
