"""What the agent benches share: a work folder with the agent's configuration, the KELVANE_*
environment that keeps a bench run away from the host's own files and services, and reading the
agent's log back (its text, the time stamp of a line, the pid of a plugin copy)."""
import os
import re
import signal
import shutil
import subprocess
import tempfile
import time
from datetime import datetime

# Every plugin enabled, so that the plugins listed in agent.yml run.
METADATA = '{"id": "i", "agentConfig": {"pluginsConfig": [{"name": "", "desiredState": "ENABLED"}]}}'

_stamp = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}) ")


def work_folder(prefix):
    """A fresh work folder and its log folder."""
    work = tempfile.mkdtemp(prefix=prefix)
    log_dir = os.path.join(work, "log")
    os.makedirs(log_dir)
    return work, log_dir


def copy_plugin(source, target):
    """A copy of a plugin executable of its own, for the agent to launch."""
    shutil.copy(source, target)
    os.chmod(target, 0o700)


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def write_agent_config(work, text):
    write_file(os.path.join(work, "agent.yml"), text)


def write_metadata(work):
    write_file(os.path.join(work, "metadata.json"), METADATA)


def agent_env(work, metadata_url="http://127.0.0.1:1"):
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
        "KELVANE_METADATA_URL": metadata_url,
    })
    return env


def start_agent(build, work, env, metadata=True):
    """The agent binary on the work folder's agent.yml (and metadata.json), output dropped."""
    cmd = [os.path.join(build, "bin", "kelvane"), "-agent-config", os.path.join(work, "agent.yml")]
    if metadata:
        cmd += ["-metadata-config", os.path.join(work, "metadata.json")]
    return subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_log(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def when(line):
    """The time stamp of a log line, in seconds since the epoch (None for a line without one)."""
    m = _stamp.match(line)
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


def wait_for(pred, limit=60.0):
    end = time.time() + limit
    while time.time() < end:
        r = pred()
        if r:
            return r
        time.sleep(0.005)
    return None


def stop_agent(agent, limit=60.0):
    """SIGTERM to the agent (its stop sequence ends its plugins), SIGKILL if it is not gone in time."""
    agent.send_signal(signal.SIGTERM)
    try:
        agent.wait(limit)
    except subprocess.TimeoutExpired:
        agent.kill()
        agent.wait()
