#!/usr/bin/env python3
"""Debian's kernel, started through its EFI stub by Tarn's "kernel", "initrd" and
"boot", finds its initramfs on Tarn's image file system by the initrd= argument;
the initramfs's init prints a marker on the serial console and powers off."""
# timeout: 420
import os
import shutil

import artifacts
import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:41"


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    root = s.folder("www")
    shutil.copyfile(artifacts.kernel(), os.path.join(root, "vmlinuz"))
    shutil.copyfile(artifacts.initrd(), os.path.join(root, "initrd.img"))
    with s.netns(www_root=root) as ns:
        server = ns.server_ip
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns, memory=1024) as vm:
            vm.enter_shell()
            vm.run_command("dhcp")
            vm.run_command(f"kernel http://{server}/vmlinuz initrd=initrd.img console=ttyS0", 300)
            vm.run_command(f"initrd http://{server}/initrd.img", 120)
            vm.send("boot\r")
            s.note_match(vm, vm.expect(artifacts.INIT_MARKER, 600))
            s.note_match(vm, vm.expect(r"initramfs: cmdline .*initrd=initrd\.img", 30))


scenario.main(run)
