"""Pairing through the development relay, seen from outside the receiver."""

import os
import socket

from harness import E2ETest, Receiver, wait_for


class Pairing(E2ETest):
    def test_phone_claims_the_code_shown_on_the_status_page(self):
        relay, receiver, phone = self.paired_setup(name="Ana's phone")

        cfg = receiver.config()
        self.assertEqual(cfg["peer"]["deviceName"], "Ana's phone")
        self.assertEqual(len(cfg["peer"]["pub"]), 60)
        self.assertTrue(cfg["deviceId"])
        receiver.wait_log("paired with Ana's phone")
        state = wait_for(lambda: (s := receiver.state()) and s["paired"] and s, what="paired board")
        self.assertEqual((state["peerName"], state["pairCode"], state["joinUrl"]), ("Ana's phone", "", ""))

        # The pairing start carried our key, the host name and this platform.
        starts = [r for r in relay.requests() if r["path"] == "/v1/pair/start"]
        self.assertTrue(starts)
        body = starts[-1]["body"]
        self.assertEqual(list(body), ["deviceName", "platform", "pub"])
        self.assertEqual(body["pub"], cfg["identity"]["pub"])
        self.assertEqual(body["platform"], "linux")
        self.assertEqual(body["deviceName"], socket.gethostname())

        # The unpaired start opened the page; the claim installed the login entry.
        self.assertIn(["xdg-open", receiver.url()], receiver.tool_calls())
        entry = os.path.join(receiver.xdg, "autostart", "com.sarvonel.receiver.desktop")
        with open(entry) as f:
            self.assertIn("Exec=", f.read())

        # Started again, the receiver is ready at once: no browser, no new code.
        receiver.stop()
        calls_before = len(receiver.tool_calls())
        again = Receiver(self.workdir, relay_base=relay.base, ui_port=receiver.ui_port)
        self._cleanups_procs.append(again)
        state = again.state()
        self.assertTrue(state["paired"])
        self.assertEqual(state["peerName"], "Ana's phone")
        self.assertEqual(len(again.tool_calls()), calls_before)

    def test_failed_starts_show_a_short_reason_then_clear_it(self):
        relay = self.relay()
        relay.post("/dev/fail-pair-start", {"times": 2})
        receiver = self.receiver(relay_base=relay.base)
        offline = wait_for(lambda: (receiver.state() or {}).get("offline"), what="offline reason")
        self.assertEqual(offline, "Can't reach the server \u2014 503 busy")
        receiver.wait_log(f"pairing via direct: POST /v1/pair/start: 503 busy")
        state = wait_for(lambda: (s := receiver.state()) and s["pairCode"] and s, timeout=30, what="code")
        self.assertEqual(state["offline"], "")
        self.assertEqual(state["joinUrl"], relay.base + "/" + state["pairCode"])
