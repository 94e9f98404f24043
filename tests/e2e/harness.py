"""Runs the real executables for the end-to-end tests.

Everything here talks only to 127.0.0.1. Each receiver gets a private HOME and XDG
folders, and a PATH whose first folder holds stand-ins for the desktop tools, so a
test never opens a browser, posts a notification or installs a real login item.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUILD = os.environ.get("SV_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
RECEIVER = os.path.join(BUILD, "sarvonel-receiver")
RELAY = os.path.join(BUILD, "sarvonel-relay")
PHONE = os.path.join(BUILD, "sarvonel-phone")
LAN_PORT = 17646

# Desktop tools of both platforms; each records its arguments, one per line, then a
# line "--" so several calls can be told apart.
# Ends each recorded call in the tool log; no argument ever looks like it.
CALL_END = "<end of call>"
FAKE_TOOLS = ["xdg-open", "notify-send", "open", "osascript", "launchctl", "scutil"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback_up():
    """Brings "lo" up where it is down, as in a network namespace of the test's own;
    elsewhere it is up already and this does nothing."""
    import fcntl
    import struct
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, ifreq))[1]
        if not flags & iff_up:
            fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    """Polls until predicate() is truthy; a functional wait, not a timing check."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def http(method, url, body=None, headers=None, timeout=10):
    """Returns (status, headers, body bytes); never raises for an HTTP status."""
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class Relay:
    """The development relay on a free loopback port."""

    def __init__(self, workdir):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log_path = os.path.join(workdir, "relay.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([RELAY, "-listen", f"127.0.0.1:{self.port}"],
                                     stdout=self._log, stderr=subprocess.STDOUT)
        wait_for(self._healthy, what="relay health")

    def _healthy(self):
        try:
            return http("GET", self.base + "/v1/health", timeout=1)[0] == 200
        except OSError:
            return False

    def post(self, path, body):
        return http("POST", self.base + path, body, {"Content-Type": "application/json"})

    def get_json(self, path):
        status, _, body = http("GET", self.base + path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def requests(self):
        """Every request the relay saw; a JSON body is parsed, its member order kept."""
        reqs = self.get_json("/dev/requests")
        for r in reqs:
            try:
                r["body"] = json.loads(r["body"]) if r["body"] else None
            except ValueError:
                pass
        return reqs

    def fault(self, task_id, kind, index=None, times=1):
        """Arms a chunk fault: "drop", "500" or "stall" (see tools/relay/main.cpp)."""
        status, _, body = self.post("/dev/fault", {"taskId": task_id, "index": index, "kind": kind, "times": times})
        assert status == 200, (status, body)

    def announce(self, task_id):
        """Sends the task's event again; returns how many streams it reached."""
        status, _, body = self.post("/dev/announce", {"taskId": task_id})
        assert status == 200, (status, body)
        return json.loads(body)["streams"]

    def streams(self, device_id):
        return self.get_json("/dev/streams").get(device_id, 0)

    def chunk_fetches(self, task_id):
        """{index: number of downloads asked for} of one task's chunks."""
        prefix = f"/v1/task/{task_id}/chunk/"
        counts = {}
        for r in self.requests():
            if r["method"] == "GET" and r["path"].startswith(prefix):
                index = int(r["path"][len(prefix):])
                counts[index] = counts.get(index, 0) + 1
        return counts

    def receipts(self, task_id):
        return sum(1 for r in self.requests() if r["path"] == f"/v1/task/{task_id}/receipt")

    def stop(self):
        stop_process(self.proc)
        self._log.close()


def stop_process(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Receiver:
    """The real receiver with a private home, config folder and desktop stand-ins."""

    def __init__(self, workdir, relay_base=None, savedir=None, once=False, ui_port=None,
                 extra_args=(), start=True, preexec_fn=None):
        self.workdir = workdir
        self.home = os.path.join(workdir, "home")
        self.xdg = os.path.join(workdir, "xdg")
        self.tools = os.path.join(workdir, "bin")
        self.tool_log = os.path.join(workdir, "tools.log")
        for d in (self.home, self.xdg, self.tools):
            os.makedirs(d, exist_ok=True)
        for tool in FAKE_TOOLS:
            path = os.path.join(self.tools, tool)
            with open(path, "w") as f:
                f.write('#!/bin/sh\n{ echo "$(basename "$0")"; for a in "$@"; do echo "$a"; done; '
                        f'echo "{CALL_END}"; }} >> "{self.tool_log}"\n')
                if tool == "scutil":
                    f.write('[ "$1" = "--get" ] && echo "Test Mac"\n')
            os.chmod(path, 0o755)
        self.ui_port = ui_port or free_port()
        self.savedir = savedir or os.path.join(workdir, "saved")
        self.config_path = os.path.join(self.xdg, "Sarvonel", "config.json")
        self.log_path = os.path.join(workdir, f"receiver-{self.ui_port}.log")
        # Tests never reach past loopback: without a relay of their own they name a closed port.
        self.relay_base = relay_base or f"http://127.0.0.1:{free_port()}"
        args = [RECEIVER, "-ui", str(self.ui_port), "-savedir", self.savedir, "-relay", self.relay_base]
        if once:
            args.append("-once")
        self.args = args + list(extra_args)
        self.preexec_fn = preexec_fn
        self.proc = None
        if start:
            self.start()

    def env(self):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.xdg, TMPDIR=self.workdir,
                   PATH=self.tools + os.pathsep + env.get("PATH", "/usr/bin:/bin"))
        return env

    def start(self, wait_ui=True):
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.args, stdout=self._log, stderr=subprocess.STDOUT,
                                     env=self.env(), preexec_fn=self.preexec_fn)
        if wait_ui:
            wait_for(lambda: self.state() is not None or self.proc.poll() is not None,
                     what="receiver status page")
        return self

    def url(self, path=""):
        return f"http://127.0.0.1:{self.ui_port}{path}"

    def state(self):
        try:
            status, _, body = http("GET", self.url("/state"), timeout=2)
        except OSError:
            return None
        return json.loads(body) if status == 200 else None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def tool_calls(self):
        """The recorded desktop tool calls, each a list [tool, arg, ...]."""
        if not os.path.exists(self.tool_log):
            return []
        calls, current = [], []
        with open(self.tool_log) as f:
            for line in f.read().splitlines():
                if line == CALL_END:
                    calls.append(current)
                    current = []
                else:
                    current.append(line)
        return calls

    def config(self):
        with open(self.config_path) as f:
            return json.load(f)

    def files(self):
        """The names in the save folder, sorted; none when it does not exist."""
        try:
            return sorted(os.listdir(self.savedir))
        except FileNotFoundError:
            return []

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_log(self, fragment, timeout=30):
        return wait_for(lambda: fragment in self.log(), timeout, what=f"log line {fragment!r}")

    def stop(self, sig=signal.SIGTERM):
        if self.proc:
            stop_process(self.proc, sig)
            self._log.close()


class Phone:
    """The phone simulator with its own state file."""

    def __init__(self, workdir, relay_base):
        self.state_path = os.path.join(workdir, "phone-state.json")
        self.relay = relay_base

    def run(self, *args, check=True, timeout=120):
        proc = subprocess.run([PHONE, *args, "-state", self.state_path], capture_output=True,
                              text=True, timeout=timeout)
        if check and proc.returncode != 0:
            raise AssertionError(f"phone {args} failed ({proc.returncode}): {proc.stderr}")
        return proc

    def pair(self, code, name="Test Phone"):
        return self.run("pair", code, "-relay", self.relay, "-name", name)

    def send_relay(self, *files, chunk_size=None):
        extra = ["-chunk-size", str(chunk_size)] if chunk_size else []
        out = self.run("send", *files, "-relay", self.relay, *extra).stdout
        return [line.strip() for line in out.splitlines() if line.strip()]

    def send_lan(self, *files, port=LAN_PORT, extra=()):
        return self.run("send", *files, "-lan", f"127.0.0.1:{port}", *extra)


class E2ETest(unittest.TestCase):
    """A fresh work folder per test, removed afterwards unless the test failed."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="sv-e2e-")
        self._cleanups_procs = []

    def tearDown(self):
        for p in reversed(self._cleanups_procs):
            p.stop()
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not getattr(outcome, "success", True)
        if not failed:
            shutil.rmtree(self.workdir, ignore_errors=True)
        else:
            print(f"kept {self.workdir}")

    def relay(self):
        r = Relay(self.workdir)
        self._cleanups_procs.append(r)
        return r

    def receiver(self, **kw):
        r = Receiver(self.workdir, **kw)
        self._cleanups_procs.append(r)
        return r

    def paired_setup(self, name="Test Phone", **kw):
        """Relay, receiver and phone, paired through the status page's code."""
        relay = self.relay()
        receiver = self.receiver(relay_base=relay.base, **kw)
        code = wait_for(lambda: (receiver.state() or {}).get("pairCode"), what="pairing code")
        phone = Phone(self.workdir, relay.base)
        phone.pair(code, name)
        receiver.wait_log(f"paired with {name}")
        return relay, receiver, phone
