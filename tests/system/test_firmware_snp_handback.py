#!/usr/bin/env python3
"""The test-only image without Tarn's own NIC drivers, started by the firmware's
HTTP boot over a virtio-net NIC: its driver model takes the NIC's Simple Network
from the firmware's network drivers, which the HTTP boot just used, and gives it
back when it exits. The firmware's network stack then uses the NIC again: the
same HTTP boot, chosen again from the firmware's boot manager, gets a second lease
and starts the image once more."""
# timeout: 300
import os
import re
import shutil

import scenario
import tarnqemu

MAC = "52:54:00:73:00:02"
NO_PXE = ["-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=no",
          "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=no"]


def run(s):
    fwnic = os.path.join(os.path.dirname(s.efi), "tarn-fwnic.efi")
    if not os.path.exists(fwnic):
        s.fail(f"no test image at {fwnic}")
    www = os.path.join(s.log_dir, s.name + ".www")
    shutil.rmtree(www, ignore_errors=True)
    os.makedirs(www)
    shutil.copyfile(fwnic, os.path.join(www, "boot.efi"))
    http_boot = ["--dhcp-vendorclass=set:efihttp,HTTPClient",
                 "--dhcp-option-force=tag:efihttp,60,HTTPClient",
                 "--dhcp-boot=tag:efihttp,http://192.168.73.1/boot.efi"]
    with s.netns(www_root=www, dnsmasq_args=http_boot) as ns:
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(None, nics=[nic], netns=ns, extra_args=NO_PXE) as vm:
            s.note_match(vm, vm.expect(r"Start HTTP Boot over IPv4", 90))
            # Tarn binds the NIC, unbinds it and exits.
            s.note_match(vm, vm.expect(r"Tarn initialising devices\.\.\.", 120))
            s.note_match(vm, vm.expect(r"ok\r?\n", 60))
            # Back in the firmware's menu: Boot Manager, then its first entry (the
            # NIC's HTTP boot).
            s.note_match(vm, vm.expect(r"Boot Maintenance Manager", 60))
            vm.send("\x1b[B\x1b[B\r")
            s.note_match(vm, vm.expect(r"UEFI HTTPv4 \(MAC:525400730002\)", 60))
            vm.send("\r")
            # The firmware's network stack works on the NIC again.
            s.note_match(vm, vm.expect(r"Start HTTP Boot over IPv4", 60))
            s.note_match(vm, vm.expect(r"Tarn initialising devices\.\.\.", 120))
            s.note_match(vm, vm.expect(r"ok\r?\n", 60))
            acks = re.findall(rf"DHCPACK\(tap0\) \S+ {MAC}", ns.read_log(ns.dnsmasq_log))
            if len(acks) < 2:
                s.fail(f"dnsmasq acknowledged {len(acks)} leases, not two")
            if not ns.wait_log(ns.http_access_log, r'"(GET|HEAD) /boot\.efi HTTP/1\.1" 200', 10):
                s.fail("lighttpd never served boot.efi")


scenario.main(run)
