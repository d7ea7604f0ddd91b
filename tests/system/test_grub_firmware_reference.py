#!/usr/bin/env python3
"""The GRUB image the Tarn scenarios chain, started instead by the firmware's own
HTTP boot: proves the image and its configuration fetch and print the file over
TFTP and HTTP, so a failure of pending_test_grub_chain is Tarn's."""
# timeout: 420
import os
import shutil

import artifacts
import scenario
import tarnqemu

MAC = "52:54:00:73:00:32"
NO_PXE = ["-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=no",
          "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=no"]


def run(s):
    root = os.path.join(s.log_dir, s.name + ".root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    with open(os.path.join(root, "grub-hello.txt"), "w") as f:
        f.write("contents fetched by grub\n")
    http_boot = ["--dhcp-vendorclass=set:efihttp,HTTPClient",
                 "--dhcp-option-force=tag:efihttp,60,HTTPClient",
                 "--dhcp-boot=tag:efihttp,http://192.168.73.1/grubx64.efi"]
    with s.netns(www_root=root, tftp_root=root, dnsmasq_args=http_boot) as ns:
        shutil.copyfile(artifacts.grub(artifacts.grub_config(ns.server_ip)), os.path.join(root, "grubx64.efi"))
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(None, nics=[nic], netns=ns, extra_args=NO_PXE) as vm:
            s.note_match(vm, vm.expect(r"grub: started", 180))
            s.note_match(vm, vm.expect(r"grub: cached address 192\.168\.73\.\d+", 120))
            s.note_match(vm, vm.expect(r"grub: address 192\.168\.73\.\d+", 120))
            s.note_match(vm, vm.expect(r"grub: tftp says\s+contents fetched by grub", 120))
            s.note_match(vm, vm.expect(r"grub: http says\s+contents fetched by grub", 120))
            s.note_match(vm, vm.expect(r"grub: finished", 30))


scenario.main(run)
