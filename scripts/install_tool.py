#!/usr/bin/env python3
"""Installs the batch tool from a release server, as the editor's installer does: reads the
manifest, picks this platform's build of the preferred release, downloads it, checks its
SHA-256, takes `tessaro` out of the tar.gz, checks that it answers --version, and moves it into
place. Prints the installed program's path.

usage: install_tool.py RELEASES_URL CA_FILE INSTALL_DIR
"""
import hashlib
import io
import json
import os
import platform
import ssl
import subprocess
import sys
import tarfile
import tempfile
import urllib.request


def fetch(url, ctx):
    with urllib.request.urlopen(url, context=ctx, timeout=60) as r:
        return r.read()


def main():
    base, ca_file, install_dir = sys.argv[1].rstrip("/"), sys.argv[2], sys.argv[3]
    ctx = ssl.create_default_context(cafile=ca_file)
    manifest = json.loads(fetch(base + "/manifest.json", ctx))
    arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine().lower(), platform.machine().lower())
    key = f"{platform.system().lower()}-{arch}"
    releases = manifest.get("releases", [])
    latest = manifest.get("latest", "")
    ordered = [r for r in releases if r.get("version") == latest] + [r for r in releases if r.get("version") != latest]
    build = next((p for r in ordered for p in r.get("platforms", [])
                  if key in p.get("url", "").rsplit("/", 1)[-1].lower()), None)
    if build is None:
        sys.exit(f"no batch tool for {key} on {base}")
    # The program is run once below, so its bytes must be the ones the release names.
    version = next(r.get("version", "") for r in ordered if build in r.get("platforms", []))
    if not build.get("sha256"):
        sys.exit(f"release {version} has no checksum for {key}")
    if not build["url"].lower().startswith("https://"):
        sys.exit(f"release {version} has no https download for {key}")
    archive = fetch(build["url"], ctx)
    if hashlib.sha256(archive).hexdigest() != build["sha256"].lower():
        sys.exit(f"release {version}: the downloaded archive does not match its checksum")
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
        member = next((m for m in tar.getmembers() if m.isfile() and m.name.rsplit("/", 1)[-1] == "tessaro"), None)
        if member is not None and (member.name.startswith("/") or ".." in member.name.split("/")):
            sys.exit(f"the archive's entry {member.name!r} has an unsafe path")
        if member is None:
            sys.exit("the archive holds no tessaro program")
        data = tar.extractfile(member).read()
    os.makedirs(install_dir, exist_ok=True)
    fd, staged = tempfile.mkstemp(prefix=".tessaro-staged-", dir=install_dir)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(staged, 0o755)
        subprocess.run([staged, "--version"], check=True, capture_output=True, timeout=20)
        target = os.path.join(install_dir, "tessaro")
        os.replace(staged, target)
    except BaseException:
        os.unlink(staged)
        raise
    print(target)


if __name__ == "__main__":
    main()
