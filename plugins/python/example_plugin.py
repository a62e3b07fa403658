#!/usr/bin/python3
"""The example plugin in Python: the same small state machine as plugins/example, behind the
three operations the agent calls, with every transition logged on standard error.

    notStarted --start--> running --stop--> stopped --start--> running ...

Launched by the agent, never by hand (build/python-plugin/kelvane-python-plugin).
"""

import datetime
import sys
import threading

import kelvane_kit

NAME = "example-python"
VERSION = "1.0.0"


class ExamplePlugin:
    def __init__(self, log):
        self._log = log
        self._lock = threading.Lock()  # the agent may call from several threads
        self._state = "notStarted"
        self._since = datetime.datetime.now(datetime.timezone.utc)
        self._starts = 0

    def start(self):
        """Starts the plugin's work. Starting a running plugin changes nothing and succeeds."""
        with self._lock:
            if self._state == "running":
                self._log.debug("start requested while running")
                return True
            self._enter("running")
            self._starts += 1
            self._log.info("example plugin started", starts=self._starts)
            return True

    def stop(self):
        """Stops the work. A plugin that never started has nothing to stop and answers False."""
        with self._lock:
            if self._state == "notStarted":
                self._log.warn("stop requested before any start")
                return False
            if self._state == "running":
                self._enter("stopped")
                self._log.info("example plugin stopped")
            return True

    def status(self):
        """The state, and one message saying since when (none before the first start)."""
        with self._lock:
            messages = []
            if self._state != "notStarted":
                since = self._since.strftime("%Y-%m-%dT%H:%M:%SZ")
                messages.append(f"{self._state} since {since}")
            self._log.trace("status requested", status=self._state)
            return kelvane_kit.PluginStatus(NAME, VERSION, self._state, messages)

    def _enter(self, state):
        self._state = state
        self._since = datetime.datetime.now(datetime.timezone.utc)


if __name__ == "__main__":
    log = kelvane_kit.Logger()
    sys.exit(kelvane_kit.serve(ExamplePlugin(log), log))
