#!/usr/bin/env python3
"""Without an embedded script Tarn autoboots from the DHCP "filename" (an http
URI from dnsmasq) and starts the probe, whose ARP round trip through Tarn's
exposed Simple Network succeeds; once the probe returns, Tarn goes on to the end
of its devices and offers its shell, where commands work."""
# timeout: 420
import os
import shutil

import re

import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:12"


def expect_shell_after_return(s, vm, name):
    """After the booted file `name` has returned: no devices are left to boot, the
    shell is offered and taken, the file is no longer registered, and a command works."""
    s.note_match(vm, vm.expect(r"No more network devices\r?\n", 120))
    vm.enter_shell(60)
    vm.send("imgstat\r")
    listed = vm.expect(r"(?s)imgstat\n(.*?)" + tarnqemu.SHELL_PROMPT, 30).group(1)
    if re.search(r"^" + re.escape(name) + " : ", listed, re.MULTILINE):
        s.fail(f"{name} is still registered after it returned: {listed!r}")
    vm.send("echo the shell still works\r")
    s.note_match(vm, vm.expect(r"\nthe shell still works\n", 30))
    vm.expect(tarnqemu.SHELL_PROMPT, 30)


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
            expect_shell_after_return(s, vm, "probe.efi")
        check(ns)


def run(s):
    def served(ns):
        if not ns.wait_log(ns.http_access_log, r'"GET /probe\.efi HTTP/1\.1" 200', 10):
            s.fail("lighttpd never served probe.efi")

    autoboot_probe(s, MAC, served, dhcp_boot="http://192.168.73.1/probe.efi")


if __name__ == "__main__":
    scenario.main(run)
