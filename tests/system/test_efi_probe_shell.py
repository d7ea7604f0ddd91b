#!/usr/bin/env python3
"""From Tarn's shell, "chain" starts an EFI image fetched over HTTP: the probe
sees its command line as load options, reads another registered image from the
file system on its device handle, makes an ARP round trip through Tarn's
exposed Simple Network, and Tarn's shell works again after it returns."""
# timeout: 420
import os
import shutil

import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:11"


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    www = s.folder("www")
    shutil.copyfile(variants.probe(s.efi), os.path.join(www, "probe.efi"))
    with open(os.path.join(www, "hello.txt"), "w") as f:
        f.write("hello from the namespace\n" * 40)
    with s.netns(www_root=www) as ns:
        server = ns.server_ip
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            vm.enter_shell()
            vm.run_command("dhcp")
            vm.run_command(f"imgfetch http://{server}/hello.txt")
            vm.send(f"chain http://{server}/probe.efi one two\r")
            s.note_match(vm, vm.expect(r"probe: load options: one two\r?\n", 120))
            s.note_match(vm, vm.expect(r"probe: read hello\.txt 1000 bytes\r?\n", 30))
            s.note_match(vm, vm.expect(r"probe: arp reply from 192\.168\.73\.1 at ([0-9a-f]{2}:){5}[0-9a-f]{2}\r?\n", 30))
            s.note_match(vm, vm.expect(r"probe: success\r?\n", 10))
            # Back in Tarn, whose shell still answers.
            vm.expect(tarnqemu.SHELL_PROMPT, 60)
            vm.send("imgstat\r")
            s.note_match(vm, vm.expect(r"hello\.txt : 1000 bytes", 30))
        if not ns.wait_log(ns.http_access_log, r'"GET /probe\.efi HTTP/1\.1" 200', 10):
            s.fail("lighttpd never served probe.efi")


scenario.main(run)
