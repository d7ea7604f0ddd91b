#!/usr/bin/env python3
"""Without an embedded script Tarn autoboots from the DHCP "filename" (an http
URI from dnsmasq) and starts the probe, whose ARP round trip through Tarn's
exposed Simple Network succeeds."""
# timeout: 420
import os
import shutil

import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:12"


def autoboot_probe(s, mac, check, **netns_args):
    """Boots the no-script image with the probe in a folder served by HTTP and TFTP,
    waits for the probe's checks, then runs check(ns) on the servers' logs."""
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    root = s.folder("root")
    shutil.copyfile(variants.probe(s.efi), os.path.join(root, "probe.efi"))
    with s.netns(www_root=root, tftp_root=root, **netns_args) as ns:
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=mac)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            s.note_match(vm, vm.expect(r"probe: load options: \r?\n", 240))
            s.note_match(vm, vm.expect(r"probe: file probe\.efi \d+\r?\n", 30))
            s.note_match(vm, vm.expect(r"probe: arp reply from 192\.168\.73\.1 at ", 30))
            s.note_match(vm, vm.expect(r"probe: success\r?\n", 10))
        check(ns)


def run(s):
    def served(ns):
        if not ns.wait_log(ns.http_access_log, r'"GET /probe\.efi HTTP/1\.1" 200', 10):
            s.fail("lighttpd never served probe.efi")

    autoboot_probe(s, MAC, served, dhcp_boot="http://192.168.73.1/probe.efi")


if __name__ == "__main__":
    scenario.main(run)
