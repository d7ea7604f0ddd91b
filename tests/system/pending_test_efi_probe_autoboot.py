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


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    www = os.path.join(s.log_dir, s.name + ".www")
    shutil.rmtree(www, ignore_errors=True)
    os.makedirs(www)
    shutil.copyfile(variants.probe(s.efi), os.path.join(www, "probe.efi"))
    with s.netns(www_root=www, dhcp_boot="http://192.168.73.1/probe.efi") as ns:
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            s.note_match(vm, vm.expect(r"probe: load options: \r?\n", 240))
            s.note_match(vm, vm.expect(r"probe: file probe\.efi \d+\r?\n", 30))
            s.note_match(vm, vm.expect(r"probe: arp reply from 192\.168\.73\.1 at ", 30))
            s.note_match(vm, vm.expect(r"probe: success\r?\n", 10))
        if not ns.wait_log(ns.http_access_log, r'"GET /probe\.efi HTTP/1\.1" 200', 10):
            s.fail("lighttpd never served probe.efi")


scenario.main(run)
