#!/usr/bin/env python3
"""The firmware's own HTTP boot fetches the image over virtio-net from the
namespace's dnsmasq and lighttpd, and the image starts: proves QEMU, the tap,
DHCP and HTTP work together before any Tarn network code is involved."""
# timeout: 240
import os
import re
import shutil

import scenario
import tarnqemu

MAC = "52:54:00:73:00:01"
# The firmware's PXE attempts would come first (and PXEv6 waits a minute).
NO_PXE = ["-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=no",
          "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=no"]


def run(s):
    www = s.folder("www")
    shutil.copyfile(s.efi, os.path.join(www, "boot.efi"))
    http_boot = ["--dhcp-vendorclass=set:efihttp,HTTPClient",
                 "--dhcp-option-force=tag:efihttp,60,HTTPClient",
                 "--dhcp-boot=tag:efihttp,http://192.168.73.1/boot.efi"]
    with s.netns(www_root=www, dnsmasq_args=http_boot) as ns:
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(None, nics=[nic], netns=ns, extra_args=NO_PXE) as vm:
            vm.expect(r"Start HTTP Boot over IPv4", 90)
            s.note_match(vm, vm.expect(s.expect, 120))
            if not ns.server_alive("dnsmasq") or not ns.server_alive("lighttpd"):
                s.fail("a server in the namespace died")
            if not re.search(rf"DHCPACK\(tap0\) \S+ {MAC}", ns.read_log(ns.dnsmasq_log)):
                s.fail("dnsmasq never acknowledged the guest's lease")
            if not ns.wait_log(ns.http_access_log, r'"(GET|HEAD) /boot\.efi HTTP/1\.1" 200', 10):
                s.fail("lighttpd never served boot.efi")


scenario.main(run)
