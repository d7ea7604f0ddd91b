#!/usr/bin/env python3
"""Boots tarn.efi under OVMF: it initialises its devices, starts up, and hands
control back to the firmware's boot manager when its flow ends."""
# timeout: 240
import scenario


def run(s):
    with s.qemu(s.efi) as vm:
        s.note_match(vm, vm.expect(r"Tarn initialising devices\.\.\.", 120))
        s.note_match(vm, vm.expect(r"ok\r?\n", 60))
        # Back in the firmware: with no further boot option it opens its own menu.
        s.note_match(vm, vm.expect(r'BdsDxe: starting Boot[0-9A-F]{4} "UiApp"', 60))


scenario.main(run)
