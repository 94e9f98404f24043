"""A relay that stops answering in the middle of a chunk: the download waits out the
receiver's 60 s exchange limit, so this test takes a minute. Where it can, the build
runs it in a network namespace of its own, beside the other end-to-end tests."""

import os

from harness import loopback_up, wait_for
from test_faults import CHUNK, FaultCase, make_file, read


def setUpModule():
    loopback_up()


class RelayStall(FaultCase):
    def test_a_stalled_chunk_fails_its_task_while_other_tasks_still_land(self):
        relay, receiver, phone = self.paired_setup()
        task_id, data, landed = self.queue_task(relay, receiver, phone, "stalled.pdf", 3 * CHUNK - 7,
                                                faults=[("stall", 1)])
        wait_for(lambda: relay.chunk_fetches(task_id) == {0: 1, 1: 1, 2: 1}, what="all chunks asked for")

        # The inbox poll that took the stalled task waits; the event stream still works.
        other = make_file(os.path.join(self.workdir, "src", "other.pdf"), 5000, seed=9)
        phone.send_relay(os.path.join(self.workdir, "src", "other.pdf"))
        receiver.wait_log(f"landed: {os.path.join(receiver.savedir, 'other.pdf')}")
        self.assertEqual(read(os.path.join(receiver.savedir, "other.pdf")), other)

        receiver.wait_log(f"task {task_id} failed: fetch chunk 1: ", timeout=120)
        self.assertEqual(receiver.files(), ["other.pdf"])
        self.assertTrue(receiver.running())

        self.offer_again(relay, receiver, task_id)
        receiver.wait_log(f"landed: {landed}")
        self.assertEqual(read(landed), data)
        self.assertEqual(relay.chunk_fetches(task_id), {0: 2, 1: 2, 2: 2})
        self.assertEqual(relay.receipts(task_id), 1)
