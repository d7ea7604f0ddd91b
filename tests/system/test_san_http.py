#!/usr/bin/env python3
"""A SAN disk over HTTP: "sanboot http://SERVER/disk.img" hands a FAT disk image
served by lighttpd to the firmware as a block device, and the firmware boots the
probe from its EFI/BOOT/BOOTX64.EFI; the probe lists the disk's own files. Then,
after "sanhook", "imgfetch file://LABEL/NAME" reads a file of the hooked disk
through the firmware's own FAT driver."""
# timeout: 600
import os

import artifacts
import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:21"


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    www = s.folder("www")
    artifacts.san_disk(os.path.join(www, "disk.img"), variants.probe(s.efi))
    with s.netns(www_root=www) as ns:
        server = ns.server_ip
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            vm.enter_shell()
            vm.run_command("dhcp")
            artifacts.expect_san_boot(s, vm, f"http://{server}/disk.img")

            artifacts.san_hook_fetch(s, vm, f"http://{server}/disk.img", "sanmark.txt", artifacts.SAN_MARK_SIZE)
            artifacts.san_unhook(s, vm)
        if not ns.wait_log(ns.http_access_log, r'"GET /disk\.img HTTP/1\.1" 206', 10):
            s.fail("lighttpd never served a range of disk.img")


scenario.main(run)
