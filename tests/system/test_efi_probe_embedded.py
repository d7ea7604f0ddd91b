#!/usr/bin/env python3
"""The default embedded script, pointed at the namespace's server, fetches its
four files and starts the loader (the probe), which finds the three others on
the file system Tarn put on its device handle."""
# timeout: 420
import os
import shutil

import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:13"
FILES = ["boot/loader.efi", "boot/loader.conf", "boot/kernel", "boot/initrd"]


def run(s):
    efi = variants.build("embed73", {"TARN_EMBED_SERVER": "192.168.73.1"})
    www = s.folder("www")
    os.makedirs(os.path.join(www, "boot"))
    shutil.copyfile(variants.probe(s.efi), os.path.join(www, FILES[0]))
    for name in FILES[1:]:
        with open(os.path.join(www, name), "w") as f:
            f.write(name + "\n")
    with s.netns(www_root=www) as ns:
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            s.note_match(vm, vm.expect(r"probe: load options: \r?\n", 240))
            for name in ("loader.conf", "kernel", "initrd"):
                s.note_match(vm, vm.expect(rf"probe: file {name} \d+\r?\n", 30))
            s.note_match(vm, vm.expect(r"probe: read \S+ \d+ bytes\r?\n", 30))
            s.note_match(vm, vm.expect(r"probe: arp reply from 192\.168\.73\.1 at ", 30))
            s.note_match(vm, vm.expect(r"probe: success\r?\n", 10))
        for name in FILES:
            if not ns.wait_log(ns.http_access_log, rf'"GET /{name} HTTP/1\.1" 200', 10):
                s.fail(f"lighttpd never served {name}")


scenario.main(run)
