"""What a scenario's NIC put on the wire: tshark (a peer: the scenario skips where it
is missing) capturing one tap of the scenario's namespace, reduced by a capture
filter to the frames that matter, then read back.

    cap = capture.Capture(s, ns, "ether src " + mac)
    ...
    lengths = cap.stop()          # frame lengths, in order
"""

import subprocess
import time

import netns


class Capture:
    def __init__(self, s, ns, bpf, tap=None):
        self.tshark = s.need_peer("tshark")
        self.tap = tap or ns.taps[0].name
        self.path = ns.path(self.tap + ".pcap")
        self.log = ns.path(self.tap + ".capture.out")
        cmd = ns.exec_prefix() + [self.tshark, "-q", "-i", self.tap, "-f", bpf, "-w", self.path]
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(netns.die_with_parent(cmd), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        # tshark says so once the capture runs; frames before that are not seen.
        deadline = time.monotonic() + 30
        while "Capturing on" not in self._log_text():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError(f"tshark did not start capturing: {self._log_text()[-500:]}")
            time.sleep(0.1)

    def _log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        """Ends the capture; returns the captured frames' lengths."""
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        r = subprocess.run([self.tshark, "-r", self.path, "-T", "fields", "-e", "frame.len"],
                           capture_output=True, text=True, timeout=120)
        return [int(v) for v in r.stdout.split()]
