#!/usr/bin/env python3
"""What a slow neighbour costs a good plugin, with the default call deadline (30 s): the agent
binary supervises a copy of the example plugin ("good") beside a copy of the fixture plugin
("slow") whose every Status, or whose Start, answers after 29 s. Passes run every PERIOD seconds
for DURATION seconds; in the middle, while a slow call is under way, the good plugin is
SIGKILLed. The script prints the longest gap between two checks of the good plugin (against the
period), how long its relaunch took from the kill, and how often the slow one was found hung.

  bench/agent/neighbour_stall.py BUILD_DIR MODE [PERIOD] [DURATION] [KILL_AT]
  MODE: slow-status or slow-start-call; KILL_AT (seconds after the start, half the duration by
  default): 12 kills the good plugin while the slow plugin's first Start is under way
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from datetime import datetime

build = os.path.abspath(sys.argv[1])
mode = sys.argv[2]
period = int(sys.argv[3]) if len(sys.argv) > 3 else 5
duration = float(sys.argv[4]) if len(sys.argv) > 4 else 90
kill_at = float(sys.argv[5]) if len(sys.argv) > 5 else duration / 2

work = tempfile.mkdtemp(prefix="kvns.")
good = os.path.join(work, "good")
slow = os.path.join(work, "slow")
shutil.copy(os.path.join(build, "bin", "kelvane-example-plugin"), good)
shutil.copy(os.path.join(build, "tests", "fixtures", "kelvane-fixture-plugin"), slow)
for p in (good, slow):
    os.chmod(p, 0o700)
log_dir = os.path.join(work, "log")
os.makedirs(log_dir)
with open(os.path.join(work, "agent.yml"), "w") as f:
    f.write(f"logDir: {log_dir}\npluginHealthCheckInterval: {period}s\npluginHardStopInterval: 5s\n"
            f"agentHardStopInterval: 10s\nplugins:\n  good:\n    exec: {good}\n"
            f"  slow:\n    exec: {slow}\n    args: [{mode}, '29']\n")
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


def when(line):
    m = stamp.match(line)
    return datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S.%f").timestamp() if m else None


def pid_of(exe):
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink(f"/proc/{p}/exe") == exe:
                    return int(p)
            except OSError:
                pass
    return None


agent = subprocess.Popen([os.path.join(build, "bin", "kelvane"), "-agent-config", os.path.join(work, "agent.yml"),
                          "-metadata-config", os.path.join(work, "metadata.json")],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    start = time.time()
    killed_at = None
    while time.time() - start < duration:
        time.sleep(0.01)
        if killed_at is None and time.time() - start > kill_at:
            pid = pid_of(good)
            if pid:
                killed_at = time.time()
                os.kill(pid, signal.SIGKILL)
    log = log_text()
finally:
    agent.send_signal(signal.SIGTERM)
    agent.wait(timeout=60)

checks = [when(l) for l in log.splitlines() if "health check of plugin:[good], desiredState" in l]
gaps = [b - a for a, b in zip(checks, checks[1:])]
after = [when(l) for l in log.splitlines() if "started plugin:[good]" in l]
relaunch = [t - killed_at for t in after if killed_at and t > killed_at]
print(f"{mode} 29 s, period {period} s, {duration:.0f} s: good checked {len(checks)} times, longest gap "
      f"{max(gaps):.2f} s (period + {max(gaps) - period:.2f} s)")
print(f"  SIGKILL of good at {kill_at:.0f} s to started plugin:[good]: {relaunch[0] * 1000:.0f} ms" if relaunch
      else "  no relaunch")
started_slow = [when(l) for l in log.splitlines() if "started plugin:[slow]" in l]
if killed_at and started_slow:
    print(f"  the slow plugin's first launch ended {started_slow[0] - killed_at:+.1f} s from the kill")
print(f"  slow found hung {log.count('plugin:[slow] is hung')} times, passes {log.count('=========health check=========')}")
shutil.rmtree(work, ignore_errors=True)
