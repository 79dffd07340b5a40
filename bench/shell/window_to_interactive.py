#!/usr/bin/env python3
"""Window-to-interactive time of the editor when its cloud service accepts connections and then
says nothing (a hung service, the worst case for the start-up certificate check).

Run by hand under a display, alternating the editors given, medians of --rounds:

    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
        python3 bench/shell/window_to_interactive.py OLD_EDITOR NEW_EDITOR

"Interactive" is the moment the editor logs that the page's runtime is ready: the page has
loaded and the main loop is free to answer it. The time counts from the program's start.
"""
import argparse
import os
import signal
import socket
import statistics
import subprocess
import tempfile
import time

READY = b"[startup] WebKitGTK runtime ready event received"
SHOWN = b"[startup] GTK window show notification received"


def one_start(editor: str, port: int, ca_file: str, limit: float) -> tuple[float, float]:
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_CACHE_HOME=f"{home}/cache",
                   XDG_DATA_HOME=f"{home}/data", TESSARO_CLOUD_URL=f"https://127.0.0.1:{port}",
                   TESSARO_CA_FILE=ca_file)
        log = os.path.join(home, "Library/Logs/TessaroEditor/editor.log")
        start = time.monotonic()
        proc = subprocess.Popen([editor], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        shown = ready = float("nan")
        try:
            while time.monotonic() - start < limit:
                try:
                    with open(log, "rb") as f:
                        text = f.read()
                except FileNotFoundError:
                    text = b""
                now = time.monotonic() - start
                if shown != shown and SHOWN in text:
                    shown = now
                if READY in text:
                    ready = now
                    break
                time.sleep(0.01)
        finally:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        return shown, ready


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("editors", nargs="+")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--limit", type=float, default=60.0)
    args = ap.parse_args()

    # A listener that never accepts: the kernel completes the connection from its backlog and
    # the TLS handshake then waits for an answer that never comes.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    port = silent.getsockname()[1]
    with tempfile.TemporaryDirectory() as tmp:
        ca = os.path.join(tmp, "ca.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(tmp, "ca.key"), "-out", ca, "-days", "1", "-subj", "/CN=bench"],
                       check=True, capture_output=True)
        times: dict[str, list[tuple[float, float]]] = {e: [] for e in args.editors}
        for _ in range(args.rounds):
            for editor in args.editors:
                times[editor].append(one_start(editor, port, ca, args.limit))
    for editor, runs in times.items():
        shown = statistics.median(r[0] for r in runs)
        ready = statistics.median(r[1] for r in runs)
        print(f"{editor}: window shown {shown * 1000:.0f} ms, interactive {ready * 1000:.0f} ms "
              f"(medians of {len(runs)}; interactive runs: {', '.join(f'{r[1] * 1000:.0f}' for r in runs)})")


if __name__ == "__main__":
    main()
