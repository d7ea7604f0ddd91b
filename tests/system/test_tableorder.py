#!/usr/bin/env python3
"""The linked PE image keeps link-time table entries in their declared order."""
# timeout: 180
import os

import scenario


def run(s):
    image = os.path.join(os.path.dirname(s.efi), "tableorder.efi")
    if not os.path.exists(image):
        s.fail("no tableorder.efi beside %s" % s.efi)
    with s.qemu(image) as vm:
        s.note_match(vm, vm.expect(r"table order: a b c z\r?\n", 120))


scenario.main(run)
