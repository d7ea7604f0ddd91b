#!/usr/bin/env python3
"""The harness fails a scenario on the firmware's exception dump: the self-test image,
told to fault, makes the firmware print it, and both the wait that was running and
the check every scenario ends with report it."""
# timeout: 180
import os
import subprocess

import scenario
import tarnqemu

HERE = os.path.dirname(os.path.abspath(__file__))


def run(s):
    efi = subprocess.run([os.path.join(HERE, "hello", "build.sh"), os.path.join(s.log_dir, s.name + ".efi")],
                         check=True, capture_output=True, text=True, timeout=120).stdout.strip().splitlines()[-1]
    # Not one of the scenario's own machines: its dump is what this scenario wants.
    with tarnqemu.Qemu(efi, log_path=s.log_path()) as vm:
        vm.expect(r"type a line: ", 120)
        vm.send("fault\r")
        try:
            vm.expect(r"got: ", 60)
        except tarnqemu.FirmwareException as e:
            s.note_match(vm, tarnqemu.EXCEPTION_RE.search(vm.output))
            if "#GP" not in str(e):
                s.fail(f"the dump reported is not the fault made: {e}")
        else:
            s.fail("the image went on after its fault")
        try:
            vm.check_firmware_exception()
        except tarnqemu.FirmwareException:
            pass
        else:
            s.fail("the check every scenario ends with misses the dump")


scenario.main(run)
