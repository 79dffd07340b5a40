#!/usr/bin/env bash
# The Debian package as a user meets it: scripts/package.sh builds it; lintian, desktop-file-
# validate and appstreamcli check it; the completions offer exactly the tool's options; it is
# installed with apt (as root; else unpacked into a scratch root), and the installed programs
# run: `tessaro --version`, `tessaro-editor --info`, the editor with no cloud address starting
# its own service, `tessaro clean` through that service, the service gone with the editor.
# Then the package is removed, leaving only the user's data. Ends with "package: N passed, N failed".
#
# The release build it needs costs minutes from scratch (build-release/ is reused, and ccache
# when installed), so the stage runs only with TESSARO_PACKAGE_TEST=1.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
if [ "${TESSARO_PACKAGE_TEST:-0}" != 1 ]; then
  echo "package stage skipped: TESSARO_PACKAGE_TEST=1 builds, checks, installs and removes the package"
  echo "package: 0 passed, 0 failed"
  exit 0
fi

passed=0
failed=0
check() {  # check NAME COMMAND...: one counted check, its output shown when it fails
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    passed=$((passed + 1)); echo "ok   $name"
    printf '%s\n' "$out" | grep '^\[measure\]' 
  else
    failed=$((failed + 1)); echo "FAIL $name"; printf '%s\n' "$out" | sed 's/^/     /' | tail -n 40
  fi
}
finish() { echo "package: $passed passed, $failed failed"; exit 0; }

work=$(mktemp -d)
editor_pid=""
installed=""
cleanup() {
  if [ -n "$editor_pid" ]; then kill -TERM "$editor_pid" 2>/dev/null; wait "$editor_pid" 2>/dev/null; fi
  if [ "$installed" = apt ]; then apt-get remove -y -q tessaro-editor >/dev/null 2>&1; fi
  rm -rf "$work"
}
trap cleanup EXIT

started=$SECONDS
if ! deb=$(TESSARO_PACKAGE_OUT="$work/dist" bash scripts/package.sh 2>"$work/package.log" | tail -n 1) || [ ! -f "$deb" ]; then
  tail -n 40 "$work/package.log"; failed=$((failed + 1)); echo "FAIL package built"; finish
fi
passed=$((passed + 1)); echo "ok   package built: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB, in $((SECONDS - started)) s"

# What is inside, as the checkers and a user's desktop read it.
dpkg-deb -x "$deb" "$work/tree"
control=$(dpkg-deb -f "$deb")
echo "$control" | grep -E '^(Depends|Installed-Size):'
check "lintian reports no error" lintian --fail-on error --no-tag-display-limit "$deb"
check "desktop-file-validate" desktop-file-validate "$work/tree/usr/share/applications/io.tessaro.Editor.desktop"
check "appstreamcli validate" appstreamcli validate --no-net "$work/tree/usr/share/metainfo/io.tessaro.Editor.metainfo.xml"
depends() {
  local line
  line=$(echo "$control" | sed -n 's/^Depends: //p')
  for want in 'libc6 (>=' 'libwebkit2gtk-4.1-0' 'libgtk-3-0' 'libpocketsphinx' ffmpeg pocketsphinx-en-us; do
    case ", $line" in *", $want"*) ;; *) echo "Depends lacks $want: $line"; return 1 ;; esac
  done
}
check "Depends names the linked libraries, ffmpeg and the speech model" depends
contents() {
  local f
  for f in usr/bin/tessaro usr/bin/tessaro-editor usr/bin/tessaro-localcloud \
           usr/share/icons/hicolor/scalable/apps/tessaro-editor.svg usr/share/icons/hicolor/48x48/apps/tessaro-editor.png \
           usr/share/icons/hicolor/256x256/apps/tessaro-editor.png \
           usr/share/man/man1/tessaro.1.gz usr/share/man/man1/tessaro-editor.1.gz usr/share/man/man1/tessaro-localcloud.1.gz \
           usr/share/bash-completion/completions/tessaro usr/share/zsh/vendor-completions/_tessaro \
           usr/share/fish/vendor_completions.d/tessaro.fish; do
    [ -f "$work/tree/$f" ] || { echo "missing $f"; return 1; }
  done
  file "$work/tree/usr/share/icons/hicolor/48x48/apps/tessaro-editor.png" | grep -q '48 x 48' || { echo "48x48 icon has another size"; return 1; }
  grep -qx 'Exec=tessaro-editor %f' "$work/tree/usr/share/applications/io.tessaro.Editor.desktop" || { echo "Exec does not take %f"; return 1; }
}
check "programs, icons, man pages and completions are in place" contents

# Each completion offers the options `tessaro clean --help` lists, and no other.
completions() {
  local help real file offered missing extra status=0
  help=$("$work/tree/usr/bin/tessaro" clean --help)
  real=$(echo "$help" | grep -oE '^  (-h,)?--[a-z-]+' | sed -E 's/^ *(-h,)?//' | sort -u)
  [ "$(echo "$real" | wc -l)" -ge 10 ] || { echo "too few options read from the help: $real"; return 1; }
  for file in usr/share/bash-completion/completions/tessaro usr/share/zsh/vendor-completions/_tessaro \
              usr/share/fish/vendor_completions.d/tessaro.fish; do
    if [[ $file == *.fish ]]; then
      offered=$(grep '^complete ' "$work/tree/$file" | grep -oE -- ' -l [a-z-]+' | sed 's/^ -l /--/' | sort -u)
    else
      offered=$(grep -oE -- "--[a-z][a-z-]+" "$work/tree/$file" | sort -u)
    fi
    offered=$(echo "$offered" | grep -vx -- '--version')
    missing=$(comm -23 <(echo "$real") <(echo "$offered"))
    extra=$(comm -13 <(echo "$real") <(echo "$offered"))
    if [ -n "$missing$extra" ]; then echo "$file: missing [$missing] extra [$extra]"; status=1; fi
  done
  return $status
}
check "completions match the tool's options" completions
man_pages() {
  local page
  for page in tessaro tessaro-editor tessaro-localcloud; do
    zcat "$work/tree/usr/share/man/man1/$page.1.gz" | grep -q '^\.SH OPTIONS' || { echo "$page: no OPTIONS"; return 1; }
  done
  # Every option of each program's help is in its page.
  for page in tessaro-editor tessaro-localcloud; do
    local opts
    if [ "$page" = tessaro-localcloud ]; then opts=$("$work/tree/usr/bin/$page" serve --help); else opts=$("$work/tree/usr/bin/$page" --help); fi
    for o in $(echo "$opts" | grep -oE '^  (-h,)?--[a-z-]+' | sed -E 's/^ *(-h,)?//'); do
      zcat "$work/tree/usr/share/man/man1/$page.1.gz" | grep -qF -- "$(echo "$o" | sed 's/-/\\-/g')" || { echo "$page: $o undocumented"; return 1; }
    done
  done
}
check "man pages document each program's options" man_pages

# Installed as a user installs it; without root, unpacked into a scratch root instead.
prefix=""
if [ "$(id -u)" -eq 0 ]; then
  if apt-get install -y -q -o DPkg::Lock::Timeout=900 "$(realpath "$deb")" >"$work/apt.log" 2>&1; then
    installed=apt; passed=$((passed + 1)); echo "ok   installed with apt-get"
  else
    tail -n 20 "$work/apt.log"; failed=$((failed + 1)); echo "FAIL installed with apt-get"; finish
  fi
else
  prefix=$work/tree
  echo "not root: running the programs from the unpacked package"
fi
bin=$prefix/usr/bin

check "tessaro --version" bash -c "'$bin/tessaro' --version | grep -qx 'cli-v$(echo "$control" | sed -n 's/^Version: //p') (.*)'"
check "tessaro-editor --info" bash -c "'$bin/tessaro-editor' --info | grep -q '^Tessaro Editor v' && '$bin/tessaro-editor' --info | grep -q '^FFmpeg: '"

# A user's first start with no cloud address anywhere, in browser mode (no display here).
home=$work/home
mkdir -p "$home/Music"
run_env=(env -i "HOME=$home" "PATH=$bin:/usr/bin:/bin" "LANG=C.UTF-8" "XDG_RUNTIME_DIR=$work")
t0=$(date +%s%N)
"${run_env[@]}" "$bin/tessaro-editor" --browser --port 0 >"$work/editor.out" 2>&1 &
editor_pid=$!
editor_url=""
for _ in $(seq 1 600); do
  editor_url=$(grep -m1 -oE '^http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]+$' "$work/editor.out")
  [ -n "$editor_url" ] && break
  kill -0 "$editor_pid" 2>/dev/null || break
  sleep 0.1
done
t1=$(date +%s%N)
service_url=$(sed -n 's/.*\[startup\] local service at \(https:[^ ]*\) .*/\1/p' "$work/editor.out" | head -n 1)
service_pid=$(pgrep -P "$editor_pid" | head -n 1)
data=$home/.local/share/tessaro/localcloud
editor_service() {
  [ -n "$editor_url" ] || { cat "$work/editor.out"; return 1; }
  [ -n "$service_url" ] && [ -n "$service_pid" ] || { cat "$work/editor.out"; return 1; }
  [ "$(readlink "/proc/$service_pid/exe")" = "$bin/tessaro-localcloud" ] || { echo "service is $(readlink "/proc/$service_pid/exe")"; return 1; }
  [ -f "$data/ca.pem" ] && [ -f "$home/.local/state/TessaroEditor/localcloud.log" ]
  # The page's first screen is served with the service's address in its settings.
  curl -sf "$editor_url" >/dev/null
}
check "the editor with no cloud address starts its own service" editor_service
echo "[measure] first start of the installed editor in browser mode, to its address: $(((t1 - t0) / 1000000)) ms"

# The command-line tool through the service the editor started, with a real spoken song.
espeak-ng -w "$work/voice.wav" "we walk along the river in the morning" 2>/dev/null
ffmpeg -v error -i "$work/voice.wav" -af "apad=pad_dur=1" -ar 44100 -ac 2 -b:a 128k "$home/Music/river.mp3"
printf 'river\n' > "$work/words.txt"
clean_song() {
  [ -n "$service_url" ] || return 1
  local key
  key=$("$bin/tessaro-localcloud" key --data "$data") || return 1
  env TESSARO_API_KEY="$key" TESSARO_API_BASE_URL="$service_url" TESSARO_CA_FILE="$data/ca.pem" \
    "$bin/tessaro" clean --effect beep --badwords-file "$work/words.txt" "$home/Music/river.mp3" || return 1
  [ -s "$home/Music/river (clean).mp3" ] || { echo "no clean copy"; return 1; }
}
check "tessaro clean through the editor's service" clean_song

# Stopped here, not inside a check: only this shell can wait for the editor.
editor_status=none
if [ -n "$editor_pid" ]; then
  kill -TERM "$editor_pid"; wait "$editor_pid"; editor_status=$?
  editor_pid=""
fi
stop_editor() {
  [ "$editor_status" = 0 ] || { echo "editor ended with $editor_status"; return 1; }
  for _ in $(seq 1 50); do
    kill -0 "$service_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "the service $service_pid outlived the editor"; return 1
}
[ -n "$service_pid" ] && check "the service ends with the editor" stop_editor

# The window as the menu starts it, under Xvfb: a first start (the service's data folder and CA
# made afresh) and a second one, each timed to the page's load in the window.
window_starts() {
  command -v Xvfb >/dev/null || { echo "Xvfb is missing"; return 1; }
  local display=:$((90 + RANDOM % 100)) xpid h=$work/winhome run pid t0 t1 log
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xpid=$!
  sleep 1
  mkdir -p "$h" "$work/run" && chmod 700 "$work/run"
  log=$h/.local/state/TessaroEditor/editor.log
  for run in first second; do
    rm -f "$log"
    t0=$(date +%s%N)
    setsid env -i "HOME=$h" "PATH=$bin:/usr/bin:/bin" LANG=C.UTF-8 "DISPLAY=$display" "XDG_RUNTIME_DIR=$work/run" \
      dbus-run-session -- "$bin/tessaro-editor" >"$work/window.out" 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do
      grep -q 'navigation completed event received' "$log" 2>/dev/null && break
      sleep 0.1
    done
    t1=$(date +%s%N)
    echo "[measure] $run start of the installed editor to its page in the window: $(((t1 - t0) / 1000000)) ms"
    grep -q 'navigation completed event received' "$log" 2>/dev/null && grep -q 'local service at https://127.0.0.1:' "$log" \
      || { kill -TERM -- "-$pid" 2>/dev/null; kill "$xpid"; cat "$work/window.out"; return 1; }
    kill -TERM -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null
  # Both windows gone, and their services with them.
  for _ in $(seq 1 100); do
    pgrep -f "tessaro-(editor|localcloud)" -u "$(id -u)" | while read -r p; do
      [ "$(tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -c "^HOME=$h\$")" -gt 0 ] && echo "$p"
    done | grep -q . || return 0
    sleep 0.1
  done
  echo "an editor or its service outlived the window"; return 1
}
check "the installed editor opens its window on its own service" window_starts

if [ "$installed" = apt ]; then
  removed() {
    apt-get remove -y -q tessaro-editor >/dev/null || return 1
    installed=""
    local f
    for f in /usr/bin/tessaro /usr/bin/tessaro-editor /usr/bin/tessaro-localcloud /usr/share/applications/io.tessaro.Editor.desktop \
             /usr/share/metainfo/io.tessaro.Editor.metainfo.xml /usr/share/man/man1/tessaro.1.gz /usr/share/doc/tessaro-editor; do
      [ ! -e "$f" ] || { echo "left behind: $f"; return 1; }
    done
    [ "$(dpkg-query -W -f='${Status}' tessaro-editor 2>/dev/null)" != "install ok installed" ] || return 1
    # The user's data stays.
    [ -f "$data/localcloud.db" ] && [ -f "$data/ca.pem" ]
  }
  check "removed, leaving only the user's data" removed
fi
finish
