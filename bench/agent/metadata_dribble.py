#!/usr/bin/env python3
"""A metadata service that answers one byte a second, beside the agent binary with three
copies of the example plugin: how long each pass takes (from its "=========health check========="
line to its last line: the report's outcome), for PASSES passes. Within a pass a failed fetch is
tried once, so a pass costs the transport's two 10 s limits, not two per getter.

  bench/agent/metadata_dribble.py BUILD_DIR [PASSES]
"""
import os
import shutil
import signal
import socket
import sys
import threading
import time

from benchrig import agent_env, copy_plugin, read_log, start_agent, when, work_folder, write_agent_config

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

work, log_dir = work_folder("kvmd.")
plugins = ""
for n in ("alpha", "beta", "gamma"):
    copy_plugin(os.path.join(build, "bin", "kelvane-example-plugin"), os.path.join(work, n))
    plugins += f"  {n}:\n    exec: {work}/{n}\n"
write_agent_config(work, f"logDir: {log_dir}\npluginHealthCheckInterval: 1s\nplugins:\n{plugins}")
env = agent_env(work, f"http://127.0.0.1:{port}")
log_path = os.path.join(log_dir, "agent.log")
agent = start_agent(build, work, env, metadata=False)


def log_text():
    return read_log(log_path)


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
