#!/usr/bin/env python3
"""What a plugin in a crash loop costs: the agent binary supervises one copy of the test
fixture plugin in its `exit-after-start` mode (it serves, answers Start, and exits 20 ms later,
every time), with a 10-minute health-check period, so only the exit-driven relaunch brings it
back. Over the first SECONDS after the first launch the script counts the launches ("starting
plugin:[NAME]" and "relaunch plugin:[NAME]" in the agent's log) and prints each one's offset.

  bench/agent/crash_loop.py BUILD_DIR [SECONDS, default 60]
"""
import os
import sys
import time

from benchrig import agent_env, stop_agent, copy_plugin, read_log, start_agent, wait_for, when, work_folder, \
    write_agent_config, write_metadata

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
name = "crasher"

work, log_dir = work_folder("kvcl.")
plugin = os.path.join(work, name)
copy_plugin(os.path.join(build, "tests", "fixtures", "kelvane-fixture-plugin"), plugin)
write_agent_config(work, f"logDir: {log_dir}\npluginHealthCheckInterval: 600s\nplugins:\n  {name}:\n"
                   f"    exec: {plugin}\n    args: [exit-after-start]\n")
write_metadata(work)
log_path = os.path.join(log_dir, "agent.log")
agent = start_agent(build, work, agent_env(work))


def launches():
    out = []
    for line in read_log(log_path).splitlines():
        if f"starting plugin:[{name}]" in line or f"relaunch plugin:[{name}]" in line:
            out.append(when(line))
    return out


try:
    first = wait_for(lambda: launches(), 120)
    if not first:
        sys.exit("crash_loop.py: the agent never launched the plugin")
    start = first[0]
    time.sleep(max(0.0, start + seconds - time.time()) + 0.5)
    times = [t - start for t in launches() if t - start <= seconds]
    print(f"launches of a plugin that exits after every Start, first {seconds:.0f} s: {len(times)}")
    print("  at " + ", ".join(f"{t:.2f} s" for t in times))
finally:
    stop_agent(agent)
