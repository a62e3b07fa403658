#!/usr/bin/env python3
"""How many threads the agent runs while it works, not only while it sleeps: the agent binary
supervises three copies of the example plugin with a 1 s health-check period, and one plugin
(in turn) is SIGKILLed every KILL_EVERY seconds, so passes, exit-driven relaunches and plugin
launches overlap. The agent's thread count (/proc/PID/status) is sampled every 2 ms over
SECONDS; the script prints the highest count seen, how often each count was seen, and the
agent's threads by name at the moment of the highest count.

  bench/agent/thread_peak.py BUILD_DIR [SECONDS, default 60] [KILL_EVERY, default 2]
"""
import collections
import os
import signal
import sys
import time

from benchrig import agent_env, stop_agent, copy_plugin, pid_of, start_agent, wait_for, work_folder, write_agent_config, \
    write_metadata

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
kill_every = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
names = ["one", "two", "three"]

work, log_dir = work_folder("kvtp.")
plugins = [os.path.join(work, n) for n in names]
for p in plugins:
    copy_plugin(os.path.join(build, "bin", "kelvane-example-plugin"), p)
write_agent_config(work, f"logDir: {log_dir}\npluginHealthCheckInterval: 1s\nplugins:\n" +
                   "".join(f"  {n}:\n    exec: {p}\n" for n, p in zip(names, plugins)))
write_metadata(work)
agent = start_agent(build, work, agent_env(work))


def threads():
    try:
        with open(f"/proc/{agent.pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def thread_names():
    out = collections.Counter()
    try:
        for t in os.listdir(f"/proc/{agent.pid}/task"):
            try:
                with open(f"/proc/{agent.pid}/task/{t}/comm") as f:
                    out[f.read().strip()] += 1
            except OSError:
                pass
    except OSError:
        pass
    return out


try:
    if not wait_for(lambda: all(pid_of(p) for p in plugins), 120):
        sys.exit("thread_peak.py: the agent did not start the three plugins")
    seen = collections.Counter()
    peak, peak_names = 0, None
    kills = 0
    start = time.time()
    next_kill = start + kill_every
    while time.time() - start < seconds:
        n = threads()
        if n is None:
            sys.exit("thread_peak.py: the agent is gone")
        seen[n] += 1
        if n > peak:
            peak, peak_names = n, thread_names()
        if time.time() >= next_kill:
            pid = pid_of(plugins[kills % len(plugins)])
            if pid:
                os.kill(pid, signal.SIGKILL)
                kills += 1
            next_kill += kill_every
        time.sleep(0.002)
    total = sum(seen.values())
    print(f"agent threads over {seconds:.0f} s, 3 plugins, 1 s period, {kills} kills ({os.cpu_count()} cores "
          f"configured, {len(os.sched_getaffinity(0))} usable; load {os.getloadavg()[0]:.1f}):")
    print(f"  highest: {peak}")
    for n in sorted(seen):
        print(f"  {n:3d} threads: {100.0 * seen[n] / total:5.1f} % of {total} samples")
    print("  at the highest, by name: " + ", ".join(f"{k} {v}" for k, v in sorted(peak_names.items())))
finally:
    stop_agent(agent)
    for p in plugins:
        pid = pid_of(p)
        if pid:
            os.kill(pid, signal.SIGKILL)
