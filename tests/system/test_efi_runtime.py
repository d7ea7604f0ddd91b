#!/usr/bin/env python3
"""tarn.efi (built without an embedded script) under OVMF: it initialises its
devices, prints its banner and answers Ctrl-B with its prompt; "sleep 2" takes
about two seconds of real time, the "unixtime" setting follows the host's
clock, "exit" hands control back to the firmware's boot manager, and, in a
second run, "reboot" resets the machine (QEMU, run with -no-reboot, ends)."""
# timeout: 420
import re
import time

import scenario
import tarnqemu
import variants

SLEEP_WINDOW = (1.5, 6.0)
CLOCK_SLACK = 60


def shell(s, vm):
    s.note_match(vm, vm.expect(r"Tarn initialising devices\.\.\.", 120))
    s.note_match(vm, vm.expect(r"ok\r?\n", 60))
    s.note_match(vm, vm.expect(r"Features: DNS HTTP iSCSI TFTP SRP AoE EFI Menu", 30))
    vm.expect(r"Press Ctrl-B for the Tarn command line\.\.\.", 30)
    vm.send("\x02")
    s.note_match(vm, vm.expect(tarnqemu.SHELL_PROMPT, 30))


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    with s.qemu(efi) as vm:
        shell(s, vm)
        # Time from the Enter key to the next prompt: the typing is not counted.
        vm.send("sleep 2")
        vm.send("\r", delay=0)
        start = time.monotonic()
        vm.expect(tarnqemu.SHELL_PROMPT, 30)
        took = time.monotonic() - start
        print(f"{s.name}: sleep 2 took {took:.2f} s")
        if not SLEEP_WINDOW[0] <= took <= SLEEP_WINDOW[1]:
            s.fail(f"sleep 2 took {took:.2f} s, outside {SLEEP_WINDOW}")

        vm.send("echo ${unixtime}\r")
        m = vm.expect(r"^(0x[0-9a-f]+|\d+)\n", 30)
        host = time.time()
        guest = int(m.group(1), 0)
        print(f"{s.name}: unixtime {guest}, host {host:.0f}")
        if abs(guest - host) > CLOCK_SLACK:
            s.fail(f"unixtime {guest} is {guest - host:+.0f} s off the host's clock")
        vm.expect(tarnqemu.SHELL_PROMPT, 30)

        vm.send("exit\r")
        # The firmware's front page, its boot manager's menu.
        s.note_match(vm, vm.expect(r'BdsDxe: loading Boot[0-9A-F]{4} "UiApp"', 60))
        s.note_match(vm, vm.expect(r"Boot Maintenance Manager", 60))

    with s.qemu(efi) as vm:
        shell(s, vm)
        vm.send("reboot\r")
        start = time.monotonic()
        rc = vm.wait_exit(60)
        print(f"{s.name}: QEMU ended {time.monotonic() - start:.1f} s after reboot (status {rc})")
        if rc != 0:
            s.fail(f"QEMU ended with status {rc} after reboot")
        if re.search(r"Tarn> reboot\n[\s\S]*Tarn initialising", vm.output):
            s.fail("Tarn started again after reboot although QEMU had -no-reboot")


scenario.main(run)
