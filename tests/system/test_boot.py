#!/usr/bin/env python3
"""Boots the image from a FAT disk and waits for its first console line."""
# timeout: 180
import scenario


def run(s):
    with s.qemu(s.efi) as vm:
        s.note_match(vm, vm.expect(s.expect, 120))


scenario.main(run)
