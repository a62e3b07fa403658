#!/usr/bin/env python3
"""How fast a SIGKILLed plugin is back: the agent binary supervises one copy of the example
plugin (passes ten minutes apart, so only the exit brings it back). KILLS times, a fresh agent
launches it, lets it run RUN seconds (a plugin that dies after running a while: its first exit)
and the plugin is SIGKILLed; against the moment of the kill the script takes, from the agent's
log:
  - the exit seen ("exited, checking it again in 0s"),
  - the new process: "creating plugin:[NAME]", logged just before the fork (the orphan
    clean-up, a scan of the process table, comes before it),
  - "started plugin:[NAME]", the end of the relaunch (handshake and Start included).
It prints every kill and the medians.

  bench/agent/relaunch_latency.py BUILD_DIR [KILLS] [RUN]
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
kills = int(sys.argv[2]) if len(sys.argv) > 2 else 20
run_for = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
name = "latency"

work = tempfile.mkdtemp(prefix="kvrl.")
plugin = os.path.join(work, name)
shutil.copy(os.path.join(build, "bin", "kelvane-example-plugin"), plugin)
os.chmod(plugin, 0o700)
log_dir = os.path.join(work, "log")
os.makedirs(log_dir)
with open(os.path.join(work, "agent.yml"), "w") as f:
    f.write(f"logDir: {log_dir}\npluginHealthCheckInterval: 600s\npluginHardStopInterval: 5s\n"
            f"agentHardStopInterval: 10s\nplugins:\n  {name}:\n    exec: {plugin}\n")
with open(os.path.join(work, "metadata.json"), "w") as f:
    f.write('{"id": "i", "agentConfig": {"pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}}')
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
    "KELVANE_METADATA_URL": "http://127.0.0.1:1",
})
log_path = os.path.join(log_dir, "agent.log")
stamp = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}) ")


def log_text():
    try:
        with open(log_path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(pred, limit=60.0):
    end = time.time() + limit
    while time.time() < end:
        r = pred()
        if r:
            return r
        time.sleep(0.005)
    return None


def when(line):
    m = stamp.match(line)
    return datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S.%f").timestamp() if m else None


def plugin_pid():
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink(f"/proc/{p}/exe") == plugin:
                    return int(p)
            except OSError:
                pass
    return None


rows = []
try:
    for i in range(kills):
        if os.path.exists(log_path):
            os.remove(log_path)
        agent = subprocess.Popen([os.path.join(build, "bin", "kelvane"), "-agent-config",
                                  os.path.join(work, "agent.yml"), "-metadata-config",
                                  os.path.join(work, "metadata.json")],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Launched, and the first reporting pass over.
            if not wait_for(lambda: log_text().count("=========health check=========") >= 2 and
                            "plugin status update" in log_text()):
                sys.exit("the plugin never started:\n" + log_text())
            pid = wait_for(plugin_pid)
            time.sleep(run_for)
            offset = len(log_text())
            t_kill = time.time()
            os.kill(pid, signal.SIGKILL)
            if not wait_for(lambda: f"started plugin:[{name}]" in log_text()[offset:]):
                sys.exit("no relaunch:\n" + log_text()[offset:])
            new = log_text()[offset:]
            if os.environ.get("SHOW_LOG"):
                print(new)
            t = {}
            for line in new.splitlines():
                for key, text in (("exit", "exited, checking it again in"), ("process", f"creating plugin:[{name}]"),
                                  ("started", f"started plugin:[{name}]")):
                    if key not in t and text in line:
                        t[key] = (when(line) - t_kill) * 1000
            rows.append(t)
            print(f"kill {i + 1:2}: exit seen {t['exit']:7.2f} ms, new process {t['process']:7.2f} ms, "
                  f"started plugin {t['started']:7.2f} ms")
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(timeout=30)
finally:
    shutil.rmtree(work, ignore_errors=True)

for key in ("exit", "process", "started"):
    print(f"median of {len(rows)} kills, {key}: {statistics.median(r[key] for r in rows):.2f} ms")
