#!/usr/bin/env python3
"""Without an embedded script Tarn autoboots each of two NICs from its DHCP
"filename", a script over TFTP that prints a line and ends: once the script on the
first NIC returns, Tarn boots the second, then finds no more devices and offers its
shell, where commands work."""
# timeout: 420
import os

import scenario
import tarnqemu
import variants
from test_efi_probe_autoboot import expect_shell_after_return

MACS = ("52:54:00:73:00:71", "52:54:00:73:00:72")
SCRIPT = "returns.tarn"
LINE = "the booted script ran and returns"


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    root = s.folder("root")
    with open(os.path.join(root, SCRIPT), "w") as f:
        f.write(f"#!tarn\necho {LINE}\n")
    # No server address with the file: each subnet's own dnsmasq serves it by TFTP.
    with s.netns(taps=2, tftp_root=root, dnsmasq_args=[f"--dhcp-boot={SCRIPT}"]) as ns:
        nics = [tarnqemu.Nic("virtio-net-pci", tap.name, mac=mac) for tap, mac in zip(ns.taps, MACS)]
        with s.qemu(efi, nics=nics, netns=ns) as vm:
            for i, tap in enumerate(ns.taps):
                s.note_match(vm, vm.expect(rf"Configuring \(net{i} {MACS[i]}\)\.\.\. ok\r?\n", 240))
                s.note_match(vm, vm.expect(rf"tftp://{tap.server_ip}/{SCRIPT}\.\.\. ok\r?\n", 120))
                s.note_match(vm, vm.expect(rf"^{LINE}\r?\n", 30))
            expect_shell_after_return(s, vm, SCRIPT)
        for tap in ns.taps:
            if not ns.wait_log(ns.dnsmasq_log, rf"sent .*{SCRIPT} to {tap.server_ip.rsplit('.', 1)[0]}\.", 10):
                s.fail(f"dnsmasq never sent {SCRIPT} over TFTP on {tap.name}")


scenario.main(run)
