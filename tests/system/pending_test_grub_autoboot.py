#!/usr/bin/env python3
"""GRUB as the DHCP "filename" that Tarn autoboots: it takes its network setup from
the protocols on its device handle (or asks DHCP itself) and fetches a file over
TFTP and HTTP through Tarn's exposed Simple Network."""
# timeout: 600
import os
import shutil

import artifacts
import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:33"


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    root = os.path.join(s.log_dir, s.name + ".root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    with open(os.path.join(root, "grub-hello.txt"), "w") as f:
        f.write("contents fetched by grub\n")
    with s.netns(www_root=root, tftp_root=root, dhcp_boot="http://192.168.73.1/grubx64.efi") as ns:
        shutil.copyfile(artifacts.grub(artifacts.grub_config(ns.server_ip)), os.path.join(root, "grubx64.efi"))
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            s.note_match(vm, vm.expect(r"grub: started", 240))
            s.note_match(vm, vm.expect(r"grub: cached address 192\.168\.73\.\d+", 120))
            s.note_match(vm, vm.expect(r"grub: address 192\.168\.73\.1\d\d", 120))
            s.note_match(vm, vm.expect(r"grub: tftp says\s+contents fetched by grub", 120))
            s.note_match(vm, vm.expect(r"grub: http says\s+contents fetched by grub", 120))
            s.note_match(vm, vm.expect(r"grub: finished", 30))


scenario.main(run)
