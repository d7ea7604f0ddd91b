#!/usr/bin/env python3
"""Boots tarn.efi under OVMF: it initialises its devices, starts up, prints its
banner, runs its boot flow and hands control back to the firmware's boot
manager when the flow ends (with nothing to boot, the firmware goes on to its
next boot option)."""
# timeout: 240
import scenario


def run(s):
    with s.qemu(s.efi) as vm:
        s.note_match(vm, vm.expect(r"Tarn initialising devices\.\.\.", 120))
        s.note_match(vm, vm.expect(r"ok\r?\n", 60))
        s.note_match(vm, vm.expect(r"Features: DNS HTTP iSCSI TFTP SRP AoE EFI Menu", 30))
        # Back in the firmware's boot manager, which moves on to another option.
        s.note_match(vm, vm.expect(r"BdsDxe: (failed to start|starting) Boot[0-9A-F]{4}", 120))


scenario.main(run)
