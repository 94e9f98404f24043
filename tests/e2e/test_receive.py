"""Files sent by the phone simulator land through the relay and over the LAN."""

import os
import stat
import subprocess

from harness import E2ETest, Receiver, wait_for


def make_pdf(path, size, seed=0):
    body = bytes((i * 31 + seed) % 251 for i in range(max(0, size - 16)))
    with open(path, "wb") as f:
        f.write(b"%PDF-1.4\n" + body[: max(0, size - 15)] + b"\n%%EOF\n")
    with open(path, "rb") as f:
        return f.read()


class RelayReceive(E2ETest):
    def test_several_files_land_byte_for_byte(self):
        relay, receiver, phone = self.paired_setup()
        sources = {}
        for name, size in [("invoice.pdf", 3000), ("notes", 1), ("big scan.pdf", 20 * 1024 * 1024 + 123)]:
            path = os.path.join(self.workdir, name)
            sources[name] = make_pdf(path, size, seed=len(sources))
        phone.send_relay(*(os.path.join(self.workdir, n) for n in sources))

        expected = {"invoice.pdf": "invoice.pdf", "notes": "notes.pdf", "big scan.pdf": "big scan.pdf"}
        for name, landed_name in expected.items():
            landed = os.path.join(receiver.savedir, landed_name)
            receiver.wait_log(f"landed: {landed}", timeout=60)
            with open(landed, "rb") as f:
                self.assertEqual(f.read(), sources[name], name)
            self.assertEqual(stat.S_IMODE(os.stat(landed).st_mode), 0o644)
        self.assertEqual(sorted(os.listdir(receiver.savedir)), sorted(expected.values()))
        self.assertIn(["notify-send", "--", "File received", "big scan.pdf"], receiver.tool_calls())
        self.assertTrue(receiver.state()["last"].startswith(receiver.savedir))

        # Each chunk was fetched and every task receipted exactly once.
        reqs = relay.requests()
        receipts = [r["path"] for r in reqs if r["path"].endswith("/receipt")]
        self.assertEqual(len(receipts), 3)
        self.assertEqual(len(set(receipts)), 3)

    def test_once_mode_stops_after_the_first_landing(self):
        relay, receiver, phone = self.paired_setup()
        receiver.stop()
        once = Receiver(self.workdir, relay_base=relay.base, once=True, ui_port=receiver.ui_port)
        self._cleanups_procs.append(once)
        make_pdf(os.path.join(self.workdir, "one.pdf"), 500)
        phone.send_relay(os.path.join(self.workdir, "one.pdf"))
        self.assertEqual(once.proc.wait(timeout=60), 2)
        self.assertIn("once-mode done", once.log())
        self.assertTrue(os.path.exists(os.path.join(once.savedir, "one.pdf")))


class LanReceive(E2ETest):
    def test_files_land_over_the_lan_and_an_interrupted_upload_resumes(self):
        relay, receiver, phone = self.paired_setup()
        small = make_pdf(os.path.join(self.workdir, "lan.pdf"), 5000)
        phone.send_lan(os.path.join(self.workdir, "lan.pdf"))
        landed = os.path.join(receiver.savedir, "lan.pdf")
        receiver.wait_log(f"landed via lan: {landed}")
        with open(landed, "rb") as f:
            self.assertEqual(f.read(), small)

        big = make_pdf(os.path.join(self.workdir, "resumed.pdf"), 5 * 1024 * 1024 + 7, seed=3)
        args = (os.path.join(self.workdir, "resumed.pdf"),)
        phone.send_lan(*args, extra=("-chunk-size", str(1024 * 1024), "-stop-after", "2"))
        self.assertFalse(os.path.exists(os.path.join(receiver.savedir, "resumed.pdf")))
        phone.send_lan(*args, extra=("-chunk-size", str(1024 * 1024)))
        landed = os.path.join(receiver.savedir, "resumed.pdf")
        receiver.wait_log(f"landed via lan: {landed}")
        with open(landed, "rb") as f:
            self.assertEqual(f.read(), big)
        # The relay never saw these files.
        self.assertFalse([r for r in relay.requests() if r["path"].endswith("/receipt")])
