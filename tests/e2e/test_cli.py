"""The command line, start-up and the configuration file, seen from outside."""

import http.server
import json
import os
import stat
import subprocess
import threading

import harness
from harness import RECEIVER, E2ETest, Receiver, free_port, wait_for

USAGE = (
    "Usage of sarvonel-receiver:\n"
    "  -once\n    \t收一个任务就退出，用于测试\n"
    "  -relay string\n    \trelay base url\n"
    "  -savedir string\n    \t覆盖保存目录，测试用\n"
    "  -ui int\n    \tlocal ui port, 127.0.0.1 only (default 17645)\n"
)


class CommandLine(E2ETest):
    def run_receiver(self, *args):
        r = Receiver(self.workdir, start=False)
        return subprocess.run([RECEIVER, *args], capture_output=True, text=True, env=r.env(), timeout=20), r

    def test_help_and_malformed_flags(self):
        for flag in ("-h", "-help", "--help"):
            proc, _ = self.run_receiver(flag)
            self.assertEqual(proc.returncode, 0, flag)
            self.assertEqual(proc.stderr, USAGE)
        for args, message in [
            (["-nope"], "flag provided but not defined: -nope"),
            (["-ui", "abc"], 'invalid value "abc" for flag -ui: parse error'),
            (["-relay"], "flag needs an argument: -relay"),
        ]:
            proc, r = self.run_receiver(*args)
            self.assertEqual(proc.returncode, 2, args)
            self.assertEqual(proc.stderr, message + "\n" + USAGE)
            self.assertFalse(os.path.exists(r.config_path), "a malformed command line touched the configuration")


class Configuration(E2ETest):
    def test_first_run_file_modes_and_persisted_overrides(self):
        r = self.receiver()
        cfg = wait_for(lambda: os.path.exists(r.config_path) and r.config(), what="config file")
        self.assertEqual(list(cfg), ["relay", "identity", "deviceId", "peer", "saveDir"])
        self.assertEqual(list(cfg["identity"]), ["pub", "priv"])
        self.assertEqual((len(cfg["identity"]["pub"]), len(cfg["identity"]["priv"])), (60, 64))
        self.assertEqual((cfg["deviceId"], cfg["peer"]), ("", None))
        self.assertEqual((cfg["relay"], cfg["saveDir"]), (r.relay_base, r.savedir))
        self.assertEqual(stat.S_IMODE(os.stat(r.config_path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(r.config_path)).st_mode), 0o700)
        with open(r.config_path, "rb") as f:
            text = f.read()
        self.assertTrue(text.startswith(b'{\n  "relay": '), text[:40])
        self.assertFalse(text.endswith(b"\n"))
        r.stop()

        # A later start without the flags keeps both overrides and the identity.
        again = Receiver(self.workdir, start=False)
        # The stored relay is the first run's loopback address, so leaving -relay out is safe.
        again.args = [RECEIVER, "-ui", str(again.ui_port)]
        again.start()
        self._cleanups_procs.append(again)
        after = again.config()
        self.assertEqual(after["identity"], cfg["identity"])
        self.assertEqual((after["relay"], after["saveDir"]), (r.relay_base, r.savedir))

    def test_unusable_configuration_stops_start_up_untouched(self):
        cases = {
            "not json": b"{ this is not json",
            "wrong type": b'{"relay": 7}',
        }
        for name, content in cases.items():
            with self.subTest(name):
                r = Receiver(os.path.join(self.workdir, name.replace(" ", "-")), start=False)
                os.makedirs(os.path.dirname(r.config_path), exist_ok=True)
                with open(r.config_path, "wb") as f:
                    f.write(content)
                proc = subprocess.run(r.args, capture_output=True, text=True, env=r.env(), timeout=20)
                self.assertEqual(proc.returncode, 1)
                self.assertRegex(proc.stderr, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config: ")
                with open(r.config_path, "rb") as f:
                    self.assertEqual(f.read(), content)

        # A folder where the file should be is unreadable: never a first run.
        r = Receiver(os.path.join(self.workdir, "folder"), start=False)
        os.makedirs(r.config_path)
        proc = subprocess.run(r.args, capture_output=True, text=True, env=r.env(), timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("config: ", proc.stderr)
        self.assertTrue(os.path.isdir(r.config_path))


class SingleInstance(E2ETest):
    def test_second_start_opens_the_running_page_and_leaves_the_config_alone(self):
        first = self.receiver()
        wait_for(lambda: os.path.exists(first.config_path), what="config")
        before = os.stat(first.config_path).st_mtime_ns
        second = Receiver(self.workdir, ui_port=first.ui_port, start=False)
        second.tool_log = os.path.join(self.workdir, "second-tools.log")
        for tool in ("xdg-open", "open"):
            path = os.path.join(second.tools, tool)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "$@" >> "{second.tool_log}"\n')
        proc = subprocess.run(second.args, capture_output=True, text=True, env=second.env(), timeout=20)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        wait_for(lambda: os.path.exists(second.tool_log), what="browser opened")
        with open(second.tool_log) as f:
            self.assertEqual(f.read().strip(), f"http://127.0.0.1:{first.ui_port}")
        self.assertEqual(os.stat(first.config_path).st_mtime_ns, before)

    def test_an_unrelated_server_on_the_port_is_not_a_receiver(self):
        class NotFound(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(404)
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", free_port()), NotFound)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            r = self.receiver(ui_port=server.server_address[1], start=False)
            r.start(wait_ui=False)
            r.wait_log("ui: ")
            self.assertIsNone(r.proc.poll(), "the receiver should keep running without its page")
        finally:
            server.shutdown()


class StatusPageControls(E2ETest):
    def test_a_folder_saved_from_the_page_persists_and_quit_ends_with_status_0(self):
        r = self.receiver()
        new_dir = os.path.join(self.workdir, "chosen folder")
        status, _, _ = harness.http("POST", r.url("/savedir"), {"dir": new_dir},
                            headers={"Origin": r.url(), "Content-Type": "application/json"})
        self.assertEqual(status, 204)
        wait_for(lambda: r.config()["saveDir"] == new_dir, what="saved folder")
        self.assertEqual(r.state()["saveDir"], new_dir)

        # A cross-site form may neither move the folder nor stop the receiver.
        status, _, _ = harness.http("POST", r.url("/quit"), b"", headers={"Origin": "https://evil.example"})
        self.assertEqual(status, 403)
        self.assertTrue(r.running())

        status, headers, body = harness.http("POST", r.url("/quit"), b"")
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers["Content-Type"])
        self.assertIn(b"has stopped", body)
        self.assertEqual(r.proc.wait(timeout=10), 0)
