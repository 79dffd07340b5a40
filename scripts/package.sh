#!/usr/bin/env bash
# Builds the product for release and writes dist/tessaro-editor_<version>_<arch>.deb: the three
# programs, the desktop entry, icons, AppStream metainfo, man pages and the completions of the
# command-line tool, with Depends computed from what the programs link (dpkg-shlibdeps) plus
# FFmpeg and the speech model the local service transcribes with. The effect sounds and the
# interface are inside the programs.
#
#   TESSARO_RELEASE_BUILD  the build folder (default build-release; configured when missing)
#   TESSARO_PACKAGE_OUT    the output folder (default dist)
# Prints the package's path as its last line.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${TESSARO_RELEASE_BUILD:-build-release}
out=${TESSARO_PACKAGE_OUT:-dist}
files=packaging/linux

log() { printf '[package] %s\n' "$*" >&2; }

if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  # -O2 as Debian builds: GCC 12's -O3 warns falsely (-Wrestrict) inside the standard library.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DTESSARO_TESTS=OFF -DTESSARO_BENCH=OFF "${launcher[@]}" >/dev/null
fi
log "building the programs in $build"
nice -n 10 cmake --build "$build" --target tessaro tessaro-editor tessaro-localcloud >&2

version=$(sed -n 's/^project(tessaro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
date_iso=$(git log -1 --format=%cs 2>/dev/null || date -u +%F)
date_rfc=$(git log -1 --format=%cD 2>/dev/null || date -u -R)
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/tessaro-editor
doc=$stage/usr/share/doc/tessaro-editor

install -d -m 0755 "$stage/usr/bin"
for program in "$build/src/tessaro-editor" "$build/src/cli/tessaro" "$build/src/localcloud/tessaro-localcloud"; do
  install -m 0755 "$program" "$stage/usr/bin/"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/$(basename "$program")"
done

install -D -m 0644 "$files/io.tessaro.Editor.desktop" "$stage/usr/share/applications/io.tessaro.Editor.desktop"
install -d -m 0755 "$stage/usr/share/metainfo"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date_iso/" "$files/io.tessaro.Editor.metainfo.xml" \
  > "$stage/usr/share/metainfo/io.tessaro.Editor.metainfo.xml"
chmod 0644 "$stage/usr/share/metainfo/io.tessaro.Editor.metainfo.xml"

# The interface's own icon, drawn for the menu at the sizes desktops ask for.
icons=$stage/usr/share/icons/hicolor
install -D -m 0644 frontend/public/icon.svg "$icons/scalable/apps/tessaro-editor.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  install -d -m 0755 "$icons/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" frontend/public/icon.svg -o "$icons/${size}x${size}/apps/tessaro-editor.png"
  chmod 0644 "$icons/${size}x${size}/apps/tessaro-editor.png"
done

install -d -m 0755 "$stage/usr/share/man/man1"
for page in tessaro tessaro-editor tessaro-localcloud; do
  sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date_iso/" "$files/man/$page.1" | gzip -9n \
    > "$stage/usr/share/man/man1/$page.1.gz"
  chmod 0644 "$stage/usr/share/man/man1/$page.1.gz"
done

install -D -m 0644 "$files/completions/tessaro.bash" "$stage/usr/share/bash-completion/completions/tessaro"
install -D -m 0644 "$files/completions/_tessaro" "$stage/usr/share/zsh/vendor-completions/_tessaro"
install -D -m 0644 "$files/completions/tessaro.fish" "$stage/usr/share/fish/vendor_completions.d/tessaro.fish"

install -D -m 0644 "$files/copyright" "$doc/copyright"
printf 'tessaro-editor (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- The Tessaro developers <packages@tessaro.io>  %s\n' \
  "$version" "$version" "$date_rfc" | gzip -9n > "$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

# The libraries the programs link, as Debian packages with their lowest versions.
mkdir -p "$work/shlibs/debian"
printf 'Source: tessaro-editor\n\nPackage: tessaro-editor\nArchitecture: any\n' > "$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$stage/usr/bin/tessaro-editor" "$stage/usr/bin/tessaro" \
           "$stage/usr/bin/tessaro-localcloud" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no libraries" >&2; exit 1; }
# The service's speech model: the path the service reads by default belongs to this package.
model_package=$(dpkg -S /usr/share/pocketsphinx/model/en-us 2>/dev/null | cut -d: -f1 | head -n 1)
model_package=${model_package:-pocketsphinx-en-us}

find "$stage" -type d -exec chmod 0755 {} +
install -d -m 0755 "$stage/DEBIAN"
size=$(du -k -s --exclude=DEBIAN "$stage" | cut -f1)
cat > "$stage/DEBIAN/control" <<EOF
Package: tessaro-editor
Version: $version
Architecture: $arch
Maintainer: The Tessaro developers <packages@tessaro.io>
Installed-Size: $size
Depends: $shlibs, ffmpeg, $model_package
Section: sound
Priority: optional
Homepage: https://tessaro.io
Description: clean the lyrics of songs for radio and clubs
 Tessaro Editor transcribes a song, marks the words on a list and writes a
 clean copy in which each of those words is muted, bleeped, reversed,
 covered by another sound or replaced by the instrumental.
 .
 The package holds the desktop editor, the command-line tool "tessaro" for
 whole folders, and the local service that transcribes on this computer,
 which the editor starts by itself when no cloud address is configured.
EOF
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb=$out/tessaro-editor_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >&2
log "$(du -h "$deb" | cut -f1) in $deb"
echo "$deb"
