#!/usr/bin/env python3
"""A metadata service that answers one byte a second, beside the agent binary with three
copies of the example plugin: how long each pass takes (from its "=========health check========="
line to its last line: the report's outcome), for PASSES passes. Within a pass a failed fetch is
tried once, so a pass costs the transport's two 10 s limits, not two per getter.

  bench/agent/metadata_dribble.py BUILD_DIR [PASSES]
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

build = os.path.abspath(sys.argv[1])
want = int(sys.argv[2]) if len(sys.argv) > 2 else 3

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
port = listener.getsockname()[1]
requests = []


def dribble(conn):
    try:
        conn.recv(65536)
        requests.append(time.time())
        for ch in b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}":
            conn.send(bytes([ch]))
            time.sleep(1)
    except OSError:
        pass
    finally:
        conn.close()


def serve():
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=dribble, args=(conn,), daemon=True).start()


threading.Thread(target=serve, daemon=True).start()

work = tempfile.mkdtemp(prefix="kvmd.")
log_dir = os.path.join(work, "log")
os.makedirs(log_dir)
plugins = ""
for n in ("alpha", "beta", "gamma"):
    shutil.copy(os.path.join(build, "bin", "kelvane-example-plugin"), os.path.join(work, n))
    os.chmod(os.path.join(work, n), 0o700)
    plugins += f"  {n}:\n    exec: {work}/{n}\n"
with open(os.path.join(work, "agent.yml"), "w") as f:
    f.write(f"logDir: {log_dir}\npluginHealthCheckInterval: 1s\nplugins:\n{plugins}")
env = dict(os.environ)
env.update({
    "KELVANE_CONFIG_FILE": os.path.join(work, "missing.yml"),
    "KELVANE_PACKAGED_CONFIG_FILE": os.path.join(work, "missing.rpmnew"),
    "KELVANE_REATTACH_DIR": os.path.join(work, "reattach"),
    "KELVANE_IMAGE_MARKER_DIR": os.path.join(work, "markers"),
    "KELVANE_SELFHEAL_PROGRAM": os.path.join(work, "no-selfheal"),
    "KELVANE_FIRST_PASS_PAUSE": "1s",
    "KELVANE_STATUS_FILE": os.path.join(work, "status.json"),
    "KELVANE_REPORT_DELAY_MAX": "0s",
    "KELVANE_METADATA_URL": f"http://127.0.0.1:{port}",
})
log_path = os.path.join(log_dir, "agent.log")
stamp = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}) ")
agent = subprocess.Popen([os.path.join(build, "bin", "kelvane"), "-agent-config", os.path.join(work, "agent.yml")],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def log_text():
    try:
        with open(log_path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def when(line):
    m = stamp.match(line)
    return datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S.%f").timestamp() if m else None


try:
    end = time.time() + 60 * want
    while time.time() < end and log_text().count("plugin status update err") < want:
        time.sleep(0.2)
finally:
    agent.send_signal(signal.SIGTERM)
    agent.wait(timeout=60)
    listener.close()

lines = log_text().splitlines()
begin = None
n = 0
for l in lines:
    if "=========health check=========" in l:
        begin = when(l)
    if "plugin status update err" in l and begin is not None:
        n += 1
        print(f"reporting pass {n}: {when(l) - begin:.1f} s")
        begin = None
print(f"metadata requests: {len(requests)}")
shutil.rmtree(work, ignore_errors=True)
