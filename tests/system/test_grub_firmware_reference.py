#!/usr/bin/env python3
"""The GRUB image the Tarn scenarios chain, started instead by the firmware's own
HTTP boot: proves the image and its configuration fetch and print the file over
TFTP and HTTP, so a failure of pending_test_grub_chain is Tarn's."""
# timeout: 420
import os

import artifacts
import scenario
import tarnqemu

MAC = "52:54:00:73:00:32"
NO_PXE = ["-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=no",
          "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=no"]


def run(s):
    root = os.path.join(s.log_dir, s.name + ".root")
    os.makedirs(root, exist_ok=True)
    http_boot = ["--dhcp-vendorclass=set:efihttp,HTTPClient",
                 "--dhcp-option-force=tag:efihttp,60,HTTPClient",
                 "--dhcp-boot=tag:efihttp,http://192.168.73.1/grubx64.efi"]
    with s.netns(www_root=root, tftp_root=root, dnsmasq_args=http_boot) as ns:
        artifacts.grub_root(root, ns.server_ip)
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(None, nics=[nic], netns=ns, extra_args=NO_PXE) as vm:
            artifacts.expect_grub(s, vm, cached=True)


scenario.main(run)
