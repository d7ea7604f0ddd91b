#!/usr/bin/env python3
"""GRUB, built from Debian's grub-efi-amd64-bin, chained by Tarn over HTTP: it
takes its network configuration from the protocols Tarn installed (or asks DHCP
itself), fetches a file over TFTP and over HTTP through Tarn's exposed Simple
Network, and prints a marker and the file's contents."""
# timeout: 600
import os
import shutil

import artifacts
import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:31"
PROMPT = r"Tarn> "


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    root = os.path.join(s.log_dir, s.name + ".root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    with open(os.path.join(root, "grub-hello.txt"), "w") as f:
        f.write("contents fetched by grub\n")
    with s.netns(www_root=root, tftp_root=root) as ns:
        server = ns.server_ip
        shutil.copyfile(artifacts.grub(artifacts.grub_config(server)), os.path.join(root, "grubx64.efi"))
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            vm.expect(r"Ctrl-B", 120)
            vm.send("\x02")
            vm.expect(PROMPT, 30)
            vm.send("dhcp\r")
            vm.expect(PROMPT, 60)
            vm.send(f"chain http://{server}/grubx64.efi\r")
            s.note_match(vm, vm.expect(r"grub: started", 180))
            s.note_match(vm, vm.expect(r"grub: cached address 192\.168\.73\.\d+", 120))
            s.note_match(vm, vm.expect(r"grub: address 192\.168\.73\.\d+", 120))
            s.note_match(vm, vm.expect(r"grub: tftp says\s+contents fetched by grub", 120))
            s.note_match(vm, vm.expect(r"grub: http says\s+contents fetched by grub", 120))
            s.note_match(vm, vm.expect(r"grub: finished", 30))


scenario.main(run)
