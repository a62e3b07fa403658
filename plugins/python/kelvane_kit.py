"""The plugin kit for Python plugins: what a plugin program calls to meet its side of the
handshake with the Kelvane agent.

    sys.exit(kelvane_kit.serve(MyPlugin(log), log))

serve() checks the magic cookie, listens on a Unix socket in a fresh private folder, serves
"proto.plugin", "plugin.GRPCController", "plugin.GRPCStdio" and "plugin.GRPCBroker", prints
the handshake line on standard output and serves until the agent calls Shutdown or the
process gets SIGTERM; then the process ends with status 0.

The modules *_pb2 and *_pb2_grpc are generated at build time from the .proto files of
src/pluginkit/proto; kelvane_handshake is generated from the agent's built-in settings.
"""

import dataclasses
import datetime
import json
import os
import shutil
import signal
import tempfile
import threading
from concurrent import futures

import grpc

import grpc_broker_pb2_grpc
import grpc_controller_pb2
import grpc_controller_pb2_grpc
import grpc_stdio_pb2_grpc
import kelvane_handshake
import kelvane_plugin_pb2
import kelvane_plugin_pb2_grpc

CORE_PROTOCOL_VERSION = 1
APP_PROTOCOL_VERSION = 1

NOT_LAUNCHED_BY_AGENT = (
    "This program is a Kelvane plugin. It is launched and driven by the Kelvane agent and is not meant\n"
    "to be run directly: start or restart the agent, which loads its configured plugins by itself.\n")

# After Shutdown: how long calls still being answered may take, and when the process ends
# even if one never returns (the agent kills a plugin that has not exited after 2 s).
SHUTDOWN_GRACE_SECONDS = 0.5
EXIT_LIMIT_SECONDS = 1.5


@dataclasses.dataclass
class PluginStatus:
    """What a plugin reports about itself. The agent compares `status` ignoring case with
    "notStarted", "starting", "running", "stopped" and "error"."""
    name: str
    version: str
    status: str
    messages: list = dataclasses.field(default_factory=list)


class Logger:
    """JSON log lines on standard error, the form the agent reads:
    {"@level": "info", "@message": "...", "@timestamp": "2026-12-15T10:20:30.123456+00:00", "k": "v"}
    """

    _lock = threading.Lock()

    def __init__(self, fd=2):
        self._fd = fd

    def log(self, level, message, **pairs):
        entry = {
            "@level": level,
            "@message": message,
            # Exactly six fraction digits and a "+hh:mm" zone: the agent accepts no other form.
            "@timestamp": datetime.datetime.now().astimezone().isoformat(timespec="microseconds"),
        }
        entry.update((key, str(value)) for key, value in pairs.items())
        data = (json.dumps(entry) + "\n").encode()
        # One line at a time keeps lines of concurrent callers whole.
        with Logger._lock:
            try:
                while data:
                    data = data[os.write(self._fd, data):]
            except OSError:
                # The agent has gone (a reattachable plugin outlives it): nobody reads the lines.
                pass

    def trace(self, message, **pairs):
        self.log("trace", message, **pairs)

    def debug(self, message, **pairs):
        self.log("debug", message, **pairs)

    def info(self, message, **pairs):
        self.log("info", message, **pairs)

    def warn(self, message, **pairs):
        self.log("warn", message, **pairs)

    def error(self, message, **pairs):
        self.log("error", message, **pairs)


class _PluginService(kelvane_plugin_pb2_grpc.pluginServicer):
    """"proto.plugin" served by the plugin object. An exception it raises becomes the call's
    error (status UNKNOWN with the exception's text), as the C++ kit sends an error result."""

    def __init__(self, impl):
        self._impl = impl

    def _call(self, context, operation):
        try:
            return operation()
        except Exception as e:  # noqa: BLE001 - every failure is the call's error
            context.abort(grpc.StatusCode.UNKNOWN, str(e))

    def Start(self, request, context):
        return kelvane_plugin_pb2.StartResponse(success=bool(self._call(context, self._impl.start)))

    def Stop(self, request, context):
        return kelvane_plugin_pb2.StopResponse(success=bool(self._call(context, self._impl.stop)))

    def Status(self, request, context):
        s = self._call(context, self._impl.status)
        return kelvane_plugin_pb2.StatusResponse(name=s.name, version=s.version, status=s.status,
                                                 messages=list(s.messages))


class _Controller(grpc_controller_pb2_grpc.GRPCControllerServicer):
    def __init__(self, shutdown, log):
        self._shutdown = shutdown
        self._log = log

    def Shutdown(self, request, context):
        self._log.debug("shutdown requested")
        self._shutdown.set()
        return grpc_controller_pb2.Empty()


class _Stdio(grpc_stdio_pb2_grpc.GRPCStdioServicer):
    """The agent opens this stream to receive what the plugin prints; this kit sends nothing on
    it (standard output goes to /dev/null after the handshake) and holds it open until the
    agent closes it or the plugin shuts down."""

    def __init__(self, shutdown):
        self._shutdown = shutdown

    def StreamStdio(self, request, context):
        ended = threading.Event()
        context.add_callback(ended.set)
        while not ended.is_set() and not self._shutdown.is_set():
            ended.wait(0.25)
        yield from ()


class _Broker(grpc_broker_pb2_grpc.GRPCBrokerServicer):
    """The agent opens the broker stream but brokers nothing: read until it closes it."""

    def StartStream(self, request_iterator, context):
        try:
            for _ in request_iterator:
                pass
        except Exception:  # noqa: BLE001 - a cancelled stream simply ends
            pass
        yield from ()


def _offered(versions, version):
    return str(version) in [v.strip() for v in versions.split(",")]


def serve(impl, log=None):
    """Serves `impl` (an object with start(), stop() and status()) until the agent calls
    Shutdown or the process gets SIGTERM, then ends the process with status 0. Returns 1
    without serving when the cookie is missing or wrong, or when it cannot listen."""
    log = log or Logger()
    # Like the agent, a non-empty KELVANE_PLUGIN_COOKIE_VALUE replaces the built-in cookie.
    expected = os.environ.get("KELVANE_PLUGIN_COOKIE_VALUE") or kelvane_handshake.COOKIE_VALUE
    if os.environ.get(kelvane_handshake.COOKIE_KEY) != expected:
        os.write(2, NOT_LAUNCHED_BY_AGENT.encode())
        return 1

    offered = os.environ.get("PLUGIN_PROTOCOL_VERSIONS")
    if offered is not None and not _offered(offered, APP_PROTOCOL_VERSION):
        log.warn("the agent does not offer this plugin's protocol version",
                 offered=offered, version=APP_PROTOCOL_VERSION)

    shutdown = threading.Event()
    signal.signal(signal.SIGTERM, lambda signum, frame: shutdown.set())

    # mkdtemp makes the folder with mode 0700: only this user reaches the socket.
    socket_dir = tempfile.mkdtemp(prefix="kelvane-plugin-", dir=os.environ.get("TMPDIR") or "/tmp")
    address = os.path.join(socket_dir, "plugin.sock")

    def remove_dir():
        shutil.rmtree(socket_dir, ignore_errors=True)

    # Each open stream (stdio, broker) holds a worker for as long as it lasts.
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    kelvane_plugin_pb2_grpc.add_pluginServicer_to_server(_PluginService(impl), server)
    grpc_controller_pb2_grpc.add_GRPCControllerServicer_to_server(_Controller(shutdown, log), server)
    grpc_stdio_pb2_grpc.add_GRPCStdioServicer_to_server(_Stdio(shutdown), server)
    grpc_broker_pb2_grpc.add_GRPCBrokerServicer_to_server(_Broker(), server)
    try:
        listening = server.add_insecure_port("unix:" + address) != 0
    except RuntimeError:
        listening = False
    if not listening:
        log.error("cannot listen", network="unix", address=address)
        remove_dir()
        return 1
    server.start()
    log.debug("plugin address", network="unix", address=address)

    line = f"{CORE_PROTOCOL_VERSION}|{APP_PROTOCOL_VERSION}|unix|{address}|grpc\n"
    os.write(1, line.encode())
    # The agent discards whatever a plugin prints after the handshake line, and a plugin
    # that outlives the agent must not fail writing to a closed pipe.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)

    while not shutdown.wait(1.0):
        pass
    log.debug("plugin shutting down")

    def end():
        remove_dir()
        os._exit(0)

    # A call that never returns must not keep the process past the two seconds the agent gives.
    limit = threading.Timer(EXIT_LIMIT_SECONDS, end)
    limit.daemon = True
    limit.start()
    server.stop(SHUTDOWN_GRACE_SECONDS).wait()
    # The interpreter's own teardown could wait on gRPC's threads: end at once.
    end()
