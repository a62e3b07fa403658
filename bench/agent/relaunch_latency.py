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
import shutil
import signal
import statistics
import sys
import time

from benchrig import agent_env, copy_plugin, pid_of, read_log, start_agent, wait_for, when, work_folder, \
    write_agent_config, write_metadata

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
kills = int(sys.argv[2]) if len(sys.argv) > 2 else 20
run_for = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
name = "latency"

work, log_dir = work_folder("kvrl.")
plugin = os.path.join(work, name)
copy_plugin(os.path.join(build, "bin", "kelvane-example-plugin"), plugin)
write_agent_config(work, f"logDir: {log_dir}\npluginHealthCheckInterval: 600s\npluginHardStopInterval: 5s\n"
                   f"agentHardStopInterval: 10s\nplugins:\n  {name}:\n    exec: {plugin}\n")
write_metadata(work)
env = agent_env(work)
log_path = os.path.join(log_dir, "agent.log")


def log_text():
    return read_log(log_path)


def plugin_pid():
    return pid_of(plugin)


rows = []
try:
    for i in range(kills):
        if os.path.exists(log_path):
            os.remove(log_path)
        agent = start_agent(build, work, env)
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
