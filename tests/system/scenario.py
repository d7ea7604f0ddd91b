"""What every system-test scenario shares: arguments, logs, timing, the verdict.

A scenario is a small file test_NAME.py:

    #!/usr/bin/env python3
    '''One line saying what it proves.'''
    # timeout: 180
    import scenario

    def run(s):
        with s.qemu(s.efi) as vm:
            s.note_match(vm, vm.expect(s.expect, 120))

    scenario.main(run)

run.sh runs each one as `python3 test_NAME.py EFI` under the timeout its
`# timeout:` line gives. `s.fail(...)` or any exception fails it; the
runner then shows the last 40 lines of the scenario's serial log.
`s.need_peer("tshark")` gives a peer's path, or skips the scenario where the
peer is missing (see peers.py): it ends with status SKIP_STATUS.

Whatever a scenario checks itself, it fails when the firmware's exception dump
appears on a console (at once, in any expect, or once it has run), and when a
NIC on a tap of a namespace that runs servers carried fewer than MIN_FRAMES
frames either way. `s.check_ifstat(...)` checks Tarn's own counters of a device.
"""

import argparse
import os
import re
import shutil
import sys
import time
import traceback

import netns
import peers
import tarnqemu

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TAIL_LINES = 40
# The status of a scenario that did not run; run.sh reports it as skipped.
SKIP_STATUS = 77
# Frames each way on a NIC's tap where the namespace runs servers: a DHCP exchange
# alone is two (discover and request, offer and acknowledgement).
MIN_FRAMES = 2


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


class Scenario:
    def __init__(self, name, args):
        self.name = name
        self.args = args
        self.efi = os.path.abspath(args.efi)
        self.expect = args.expect
        self.log_dir = os.path.abspath(args.log_dir)
        os.makedirs(self.log_dir, exist_ok=True)
        self._vms = []
        self._nets = []

    def log_path(self, suffix="serial.log"):
        return os.path.join(self.log_dir, f"{self.name}.{suffix}")

    def folder(self, suffix):
        """An empty folder beside the scenario's logs, named after it and `suffix`
        ("www", "root", ...); whatever an earlier run left there goes first."""
        path = self.log_path(suffix)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def qemu(self, efi=None, **kw):
        """A Qemu whose serial log lands in the scenario's log folder."""
        n = len(self._vms)
        kw.setdefault("log_path", self.log_path("serial.log" if n == 0 else f"serial{n}.log"))
        vm = tarnqemu.Qemu(efi, **kw)
        self._vms.append(vm)
        return vm

    def netns(self, **kw):
        """A Netns whose server logs land in the scenario's log folder, its taps
        without the kernel's IPv6 chatter unless ipv6=True asks for it."""
        kw.setdefault("ipv6", False)
        n = len(self._nets)
        if "workdir" not in kw:
            kw["workdir"] = self.log_path("netns" if n == 0 else f"netns{n}")
            shutil.rmtree(kw["workdir"], ignore_errors=True)
        ns = netns.Netns(**kw)
        self._nets.append(ns)
        return ns

    def fail(self, message):
        raise Failed(message)

    def need_peer(self, name):
        """The peer's path; where it is missing, the scenario skips."""
        found = peers.path(name)
        if not found:
            raise Skipped(peers.MISSING + name)
        return found

    def ifstat(self, vm, mac, timeout=30):
        """Runs "ifstat" at Tarn's prompt; returns the counters of the device with
        that MAC address, (TX, TXE, RX, RXE), and the lines ifstat gave it."""
        vm.send("ifstat\r")
        out = vm.expect(r"\S+: " + re.escape(mac.lower()) + r" using [^\n]*\n((?:  \[[^\n]*\n)*)"
                        + tarnqemu.SHELL_PROMPT, timeout)
        m = re.search(r"TX:(\d+) TXE:(\d+) RX:(\d+) RXE:(\d+)", out.group(1))
        if not m:
            self.fail(f"no counters in ifstat: {out.group(0)!r}")
        return tuple(int(v) for v in m.groups()), out.group(1).splitlines()

    def check_ifstat(self, vm, mac, min_tx, min_rx, max_errors=None):
        """Fails when Tarn counted fewer than min_tx frames sent or min_rx received on
        the device, or (when given) more than max_errors errors either way."""
        (tx, txe, rx, rxe), lines = self.ifstat(vm, mac)
        bound = f", at most {max_errors} errors each way" if max_errors is not None else ""
        print(f"{self.name}: ifstat TX:{tx} TXE:{txe} RX:{rx} RXE:{rxe} "
              f"(at least {min_tx} sent and {min_rx} received{bound})")
        if tx < min_tx or rx < min_rx:
            self.fail(f"ifstat counted {tx} frames sent and {rx} received, "
                      f"fewer than the {min_tx} and {min_rx} the traffic needs")
        if max_errors is not None and (txe > max_errors or rxe > max_errors):
            slots = [l.strip() for l in lines if l.strip().startswith(("[TXE", "[RXE"))]
            self.fail(f"{txe} transmit and {rxe} receive errors, more than {max_errors}: " + " ".join(slots))

    def check_consoles(self):
        for vm in self._vms:
            vm.check_firmware_exception()

    def check_frames(self):
        """Every NIC on a tap of a namespace with servers carried frames both ways."""
        for ns in self._nets:
            if not (ns.dhcp or ns.tftp_root or ns.www_root):
                continue
            frames = ns.frames or {t.name: ns.tap_frames(t.name) for t in ns.taps}
            for vm in self._vms:
                if vm.netns != ns.name:
                    continue
                for nic in vm.nics:
                    sent, received = frames.get(nic.tap, (0, 0))
                    if sent < MIN_FRAMES or received < MIN_FRAMES:
                        self.fail(f"{nic.model} on {nic.tap}: the guest sent {sent} frames and was sent "
                                  f"{received}, fewer than {MIN_FRAMES} each way")

    def note_match(self, vm, match):
        now = time.monotonic()
        first = (vm.first_output_at or now) - vm.started_at
        print(f"{self.name}: {match.group(0).strip()!r} after {now - vm.started_at:.1f} s "
              f"(first console output after {first:.1f} s)")

    def report_failure(self):
        for vm in self._vms:
            dump = vm.firmware_exception()
            if dump:
                print(f"--- firmware exception on {vm.log_path}\n{dump}")
            if vm.log_path and os.path.exists(vm.log_path):
                print(f"--- last {TAIL_LINES} lines of {vm.log_path}")
                print(vm.tail(TAIL_LINES))
        for ns in self._nets:
            log = ns.read_log(ns.dnsmasq_log) if ns.workdir else ""
            if log:
                print(f"--- last lines of {ns.dnsmasq_log}")
                print("\n".join(log.splitlines()[-15:]))


def main(run, add_arguments=None):
    """Parses the common arguments, runs the scenario, exits 0 or 1."""
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    ap = argparse.ArgumentParser(description=(sys.modules["__main__"].__doc__ or "").strip())
    ap.add_argument("efi", nargs="?", default=os.environ.get("TARN_EFI"),
                    help="EFI image to boot (default: $TARN_EFI)")
    ap.add_argument("--expect", default=os.environ.get("TARN_EXPECT", tarnqemu.DEFAULT_EXPECT),
                    help="regex of the image's first line")
    ap.add_argument("--log-dir", default=os.environ.get(
        "TARN_LOG_DIR", os.path.join(REPO, "build", "system-logs")))
    if add_arguments:
        add_arguments(ap)
    args = ap.parse_args()
    if not args.efi:
        ap.error("no EFI image: give its path or set TARN_EFI")
    if not os.path.isfile(args.efi):
        ap.error(f"no such EFI image: {args.efi}")
    netns.exit_on_signals()
    s = Scenario(name, args)
    try:
        run(s)
        s.check_consoles()
        s.check_frames()
    except Skipped as e:
        print(f"{name}: {e}")
        sys.exit(SKIP_STATUS)
    except (Failed, tarnqemu.QemuError) as e:
        print(f"{name}: FAIL: {e}")
        s.report_failure()
        sys.exit(1)
    except Exception:
        print(f"{name}: FAIL: exception")
        traceback.print_exc(file=sys.stdout)
        s.report_failure()
        sys.exit(1)
    except SystemExit as e:
        # A signal (the runner's timeout) arrived: still show where it stood.
        if e.code:
            print(f"{name}: FAIL: stopped (status {e.code})")
            s.report_failure()
        raise
    sys.exit(0)
