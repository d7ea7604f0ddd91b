#!/usr/bin/env python3
"""GRUB, built from Debian's grub-efi-amd64-bin, as the DHCP "filename" that Tarn
autoboots over HTTP: it asks DHCP itself and fetches a file over TFTP and HTTP
through Tarn's exposed Simple Network. The dummy Block I/O beside Tarn's image file
system makes GRUB take its device handle for a disk, so it does not read the cached
DHCP answer there (the firmware reference scenario shows that path)."""
# timeout: 600
import os

import artifacts
import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:33"


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    root = os.path.join(s.log_dir, s.name + ".root")
    os.makedirs(root, exist_ok=True)
    with s.netns(www_root=root, tftp_root=root, dhcp_boot="http://192.168.73.1/grubx64.efi") as ns:
        artifacts.grub_root(root, ns.server_ip)
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            artifacts.expect_grub(s, vm, cached=False)


scenario.main(run)
