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
"""

import argparse
import os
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

    def qemu(self, efi=None, **kw):
        """A Qemu whose serial log lands in the scenario's log folder."""
        n = len(self._vms)
        kw.setdefault("log_path", self.log_path("serial.log" if n == 0 else f"serial{n}.log"))
        vm = tarnqemu.Qemu(efi, **kw)
        self._vms.append(vm)
        return vm

    def netns(self, **kw):
        """A Netns whose server logs land in the scenario's log folder."""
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

    def note_match(self, vm, match):
        now = time.monotonic()
        first = (vm.first_output_at or now) - vm.started_at
        print(f"{self.name}: {match.group(0).strip()!r} after {now - vm.started_at:.1f} s "
              f"(first console output after {first:.1f} s)")

    def report_failure(self):
        for vm in self._vms:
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
