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
import shutil
import signal
import sys
import time

from benchrig import agent_env, copy_plugin, pid_of, read_log, start_agent, when, work_folder, \
    write_agent_config, write_metadata

build = os.path.abspath(sys.argv[1])
mode = sys.argv[2]
period = int(sys.argv[3]) if len(sys.argv) > 3 else 5
duration = float(sys.argv[4]) if len(sys.argv) > 4 else 90
kill_at = float(sys.argv[5]) if len(sys.argv) > 5 else duration / 2

work, log_dir = work_folder("kvns.")
good = os.path.join(work, "good")
slow = os.path.join(work, "slow")
copy_plugin(os.path.join(build, "bin", "kelvane-example-plugin"), good)
copy_plugin(os.path.join(build, "tests", "fixtures", "kelvane-fixture-plugin"), slow)
write_agent_config(work, f"logDir: {log_dir}\npluginHealthCheckInterval: {period}s\npluginHardStopInterval: 5s\n"
                   f"agentHardStopInterval: 10s\nplugins:\n  good:\n    exec: {good}\n"
                   f"  slow:\n    exec: {slow}\n    args: [{mode}, '29']\n")
write_metadata(work)
env = agent_env(work)
log_path = os.path.join(log_dir, "agent.log")


def log_text():
    return read_log(log_path)


agent = start_agent(build, work, env)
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
