"""The real receiver under faults: a relay that breaks chunk downloads, a disk that
refuses the write, kills at bad moments, and many tasks offered at once.

A task that must fail on its first offer is sent while the receiver is stopped; the
fault is armed, and the receiver started again: its first inbox poll is then the one
first offer, and the next poll comes a whole inbox period later, so what the failed
attempt left behind can be looked at before anything else touches the task.
"""

import json
import os
import random
import resource
import signal
import threading
import time

from harness import E2ETest, http, wait_for

CHUNK = 64 * 1024


def make_file(path, size, seed=0):
    """A file of `size` bytes whose content differs with the seed; returns the bytes."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    head = f"%PDF-1.4 seed {seed}\n".encode()
    body = bytes((i * 131 + seed * 7) % 256 for i in range(max(0, size - len(head))))
    data = (head + body)[:size]
    with open(path, "wb") as f:
        f.write(data)
    return data


def read(path):
    with open(path, "rb") as f:
        return f.read()


class FaultCase(E2ETest):
    def queue_task(self, relay, receiver, phone, name, size, seed=0, faults=()):
        """Sends a file of `size` bytes while the receiver is stopped, arms the faults
        (kind, index) for its task and starts the receiver again.
        Returns (task id, content, landing path)."""
        receiver.stop()
        data = make_file(os.path.join(self.workdir, "src", name), size, seed)
        (task_id,) = phone.send_relay(os.path.join(self.workdir, "src", name), chunk_size=CHUNK)
        for kind, index in faults:
            relay.fault(task_id, kind, index)
        receiver.start()
        return task_id, data, os.path.join(receiver.savedir, name)

    def offer_again(self, relay, receiver, task_id):
        """Announces the task on the receiver's event stream, once that is open."""
        device = receiver.config()["deviceId"]
        wait_for(lambda: relay.streams(device) > 0, what="event stream")
        self.assertGreater(relay.announce(task_id), 0)


class RelayFaults(FaultCase):
    def test_a_broken_chunk_fails_the_task_and_it_lands_when_offered_again(self):
        relay, receiver, phone = self.paired_setup()
        cases = [
            # kind, what follows "task ID failed: " (a transport error's text is curl's own)
            ("drop", "fetch chunk 1: "),
            ("500", "fetch chunk 1: chunk 1: 500\n"),
        ]
        for seed, (kind, failure) in enumerate(cases):
            with self.subTest(kind=kind):
                name = f"broken-{kind}.pdf"
                task_id, data, landed = self.queue_task(relay, receiver, phone, name, 3 * CHUNK - 100, seed,
                                                        faults=[(kind, 1)])
                receiver.wait_log(f"task {task_id} failed: {failure}")
                before = receiver.files()
                self.assertNotIn(name, before)
                self.assertFalse([f for f in before if f.endswith(".part")], before)
                self.assertTrue(receiver.running())
                self.assertTrue(receiver.state()["error"].startswith(failure.strip()))

                self.offer_again(relay, receiver, task_id)
                receiver.wait_log(f"landed: {landed}")
                self.assertEqual(read(landed), data)
                self.assertEqual(receiver.log().count(f"landed: {landed}\n"), 1)
                # Every chunk was asked for once by each attempt, and the relay was told once.
                self.assertEqual(relay.chunk_fetches(task_id), {0: 2, 1: 2, 2: 2})
                self.assertEqual(relay.receipts(task_id), 1)
        self.assertEqual(receiver.files(), sorted(f"broken-{kind}.pdf" for kind, _ in cases))

    def test_the_receiver_killed_during_a_download_lands_the_task_once_after_restart(self):
        relay, receiver, phone = self.paired_setup()
        task_id, data, landed = self.queue_task(relay, receiver, phone, "killed.pdf", 3 * CHUNK - 1,
                                                faults=[("stall", 1)])
        # Chunk 1 hangs in the relay; the other two have been fetched.
        wait_for(lambda: relay.chunk_fetches(task_id) == {0: 1, 1: 1, 2: 1}, what="all chunks asked for")
        receiver.stop(signal.SIGKILL)
        self.assertEqual(receiver.files(), [])

        receiver.start()
        receiver.wait_log(f"landed: {landed}")
        self.assertEqual(read(landed), data)
        self.assertEqual(relay.receipts(task_id), 1)
        # Let the inbox be polled after the landing: the task is not received again.
        receipt_seq = max(r["seq"] for r in relay.requests() if r["path"].endswith("/receipt"))
        wait_for(lambda: any(r["seq"] > receipt_seq and r["path"].startswith("/v1/inbox")
                             for r in relay.requests()), what="an inbox poll after the landing")
        self.assertEqual(receiver.files(), ["killed.pdf"])
        self.assertEqual(receiver.log().count("landed: "), 1)


def limit_file_size(limit):
    """For preexec_fn: files written by the child stop at `limit` bytes, and the write
    that crosses it fails with EFBIG instead of killing the process with SIGXFSZ."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    return apply


class DiskFaults(FaultCase):
    def test_a_refused_write_is_reported_and_leaves_no_part_file(self):
        # Large enough for the configuration and the log, too small for the first file.
        relay, receiver, phone = self.paired_setup(preexec_fn=limit_file_size(256 * 1024))
        big_id, big, _ = self.queue_task(relay, receiver, phone, "big.pdf", 1024 * 1024, seed=1)
        receiver.wait_log(f"task {big_id} failed: write: File too large\n")
        self.assertEqual(receiver.files(), [])
        self.assertTrue(receiver.running())
        self.assertEqual(relay.receipts(big_id), 0, "the relay keeps the chunks of a file that did not land")

        small = make_file(os.path.join(self.workdir, "src", "small.pdf"), 10 * 1024, seed=2)
        phone.send_relay(os.path.join(self.workdir, "src", "small.pdf"), chunk_size=CHUNK)
        landed = os.path.join(receiver.savedir, "small.pdf")
        receiver.wait_log(f"landed: {landed}")
        self.assertEqual(read(landed), small)
        self.assertEqual(receiver.files(), ["small.pdf"])
        self.assertNotEqual(big, small)


class KilledWhileSaving(E2ETest):
    ROUNDS = 20

    def test_the_configuration_stays_whole_when_killed_during_saves(self):
        receiver = self.receiver()
        first = receiver.config()
        seed = int(time.time())
        rng = random.Random(seed)
        headers = {"Host": f"127.0.0.1:{receiver.ui_port}", "Content-Type": "application/json"}
        for round_no in range(self.ROUNDS):
            with self.subTest(round=round_no, seed=seed):
                sent, saved = [], []
                stop = threading.Event()

                def save_loop():
                    k = 0
                    while not stop.is_set():
                        folder = os.path.join(self.workdir, "dirs", f"{round_no}-{k}")
                        k += 1
                        sent.append(folder)
                        try:
                            status, _, _ = http("POST", receiver.url("/savedir"), {"dir": folder}, headers, timeout=2)
                        except OSError:
                            continue  # the receiver is gone
                        if status == 204:
                            saved.append(folder)

                saver = threading.Thread(target=save_loop)
                saver.start()
                wait_for(lambda: len(saved) >= 3, what="saves under way")
                time.sleep(rng.uniform(0, 0.2))
                receiver.stop(signal.SIGKILL)
                stop.set()
                saver.join()

                with open(receiver.config_path, "rb") as f:
                    raw = f.read()
                try:
                    cfg = json.loads(raw)
                except ValueError:
                    self.fail(f"not valid JSON after a kill: {raw!r}")
                self.assertEqual(cfg["identity"], first["identity"])
                self.assertEqual(cfg["relay"], first["relay"])
                self.assertIn(cfg["saveDir"], [receiver.savedir] + sent)
                # It starts again from what was saved (and saves its flags again).
                receiver.start()
                self.assertTrue(receiver.running(), receiver.log())
        self.assertEqual(receiver.config()["identity"], first["identity"])


class ManyTasks(FaultCase):
    TASKS = 50
    SAME = 20  # this many propose the same name

    def test_fifty_tasks_offered_by_stream_and_inbox_at_once_land_once_each(self):
        relay, receiver, phone = self.paired_setup()
        receiver.stop()
        files, contents = [], []
        for i in range(self.TASKS):
            name = "same.pdf" if i < self.SAME else f"task-{i}.pdf"
            path = os.path.join(self.workdir, "src", str(i), name)
            contents.append(make_file(path, 2000 + i, seed=i))
            files.append(path)
        ids = phone.send_relay(*files)
        self.assertEqual(len(set(ids)), self.TASKS)

        receiver.start()
        # The first inbox poll lists all fifty; announce them all on the stream meanwhile.
        device = receiver.config()["deviceId"]
        wait_for(lambda: relay.streams(device) > 0, what="event stream")
        announcers = [threading.Thread(target=relay.announce, args=(t,)) for t in ids]
        for a in announcers:
            a.start()
        for a in announcers:
            a.join()
        wait_for(lambda: receiver.log().count("landed: ") >= self.TASKS, timeout=60, what="fifty landings")

        landed = [line.split("landed: ", 1)[1] for line in receiver.log().splitlines() if "landed: " in line]
        self.assertEqual(len(landed), self.TASKS)
        self.assertEqual(len(set(landed)), self.TASKS)
        expected = [f"task-{i}.pdf" for i in range(self.SAME, self.TASKS)] + ["same.pdf"]
        expected += [f"same ({n}).pdf" for n in range(1, self.SAME)]
        self.assertEqual(receiver.files(), sorted(expected))
        self.assertEqual(sorted(read(os.path.join(receiver.savedir, n)) for n in expected), sorted(contents))
        for t in ids:
            self.assertEqual(relay.receipts(t), 1, t)
        self.assertNotRegex(receiver.log(), r"task \S+ failed")
