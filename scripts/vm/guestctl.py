#!/usr/bin/python3
"""The way into the lifecycle VM that needs no login prompt.

    guestctl.py serve PORT            (in the VM, as the unit kelvane-vm-guestctl.service)
    guestctl.py run ADDR PORT [--timeout S] [--stdin] -- ARGV...   (on the host, in the rig's
                                                                    network namespace)

The service listens on the VM's own address on the rig's private link and runs one command
per connection: the client sends one JSON line {"argv": [...], "env": {...}, "timeout": S,
"stdin": base64}, the service answers one JSON line {"rc": N, "out": base64, "err": base64}
once the command has ended (rc 124 when its time ran out, 125 when it could not be started).
The client prints the command's output and exits with its status; it exits 255 when the VM
cannot be reached. The link exists only between the VM and the rig's namespace, so nothing
else can reach the service.
"""

import base64
import json
import os
import socket
import socketserver
import subprocess
import sys

MAX_REQUEST = 64 * 1024 * 1024


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(MAX_REQUEST)
        try:
            req = json.loads(line)
            argv = [str(a) for a in req["argv"]]
            env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
            env.update({str(k): str(v) for k, v in req.get("env", {}).items()})
            stdin = base64.b64decode(req.get("stdin", ""))
            timeout = float(req.get("timeout", 120))
        except (ValueError, KeyError, TypeError) as e:
            self.answer(125, b"", f"guestctl: bad request: {e}\n".encode())
            return
        try:
            p = subprocess.run(argv, input=stdin, capture_output=True, env=env, timeout=timeout,
                               start_new_session=True, cwd="/")
            self.answer(p.returncode, p.stdout, p.stderr)
        except subprocess.TimeoutExpired as e:
            self.answer(124, e.stdout or b"", (e.stderr or b"") + b"guestctl: timed out\n")
        except OSError as e:
            self.answer(125, b"", f"guestctl: {e}\n".encode())

    def answer(self, rc, out, err):
        msg = {"rc": rc, "out": base64.b64encode(out).decode(), "err": base64.b64encode(err).decode()}
        self.wfile.write(json.dumps(msg).encode() + b"\n")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def serve(port):
    with Server(("0.0.0.0", port), Handler) as s:
        s.serve_forever()


def run(addr, port, argv, timeout, use_stdin):
    req = {"argv": argv, "timeout": timeout}
    if use_stdin:
        req["stdin"] = base64.b64encode(sys.stdin.buffer.read()).decode()
    try:
        with socket.create_connection((addr, port), timeout=5) as s:
            s.settimeout(timeout + 30)
            s.sendall(json.dumps(req).encode() + b"\n")
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                buf += chunk
        ans = json.loads(buf)
    except (OSError, ValueError) as e:
        print(f"guestctl: the VM does not answer: {e}", file=sys.stderr)
        return 255
    sys.stdout.buffer.write(base64.b64decode(ans["out"]))
    sys.stderr.buffer.write(base64.b64decode(ans["err"]))
    return int(ans["rc"])


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "serve":
        serve(int(args[1]))
        return 0
    if len(args) >= 4 and args[0] == "run":
        addr, port, rest = args[1], int(args[2]), args[3:]
        timeout, use_stdin = 120.0, False
        while rest and rest[0] != "--":
            if rest[0] == "--timeout":
                timeout = float(rest[1])
                rest = rest[2:]
            elif rest[0] == "--stdin":
                use_stdin = True
                rest = rest[1:]
            else:
                break
        if rest and rest[0] == "--":
            rest = rest[1:]
        if rest:
            return run(addr, port, rest, timeout, use_stdin)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
