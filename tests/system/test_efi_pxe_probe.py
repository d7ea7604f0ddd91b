#!/usr/bin/env python3
"""An image Tarn chains reuses Tarn's network through the protocols on its device
handle: the probe reads Tarn's address from PXE Base Code's cached DHCP answer,
asks dnsmasq's TFTP server for a file's size and then the file by Mtftp, makes a
UDP round trip to an echo service in the namespace, and downloads a file over
HTTP through Tarn's download protocol."""
# timeout: 480
import os
import shutil

import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:21"


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    root = s.folder("root")
    shutil.copyfile(variants.probe(s.efi), os.path.join(root, "probe.efi"))
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello from the namespace\n" * 40)
    with open(os.path.join(root, "probe-tftp.txt"), "w") as f:
        f.write("t" * 2999 + "\n")
    with s.netns(www_root=root, tftp_root=root) as ns:
        ns._spawn("udpecho", ["socat", "UDP4-RECVFROM:7,fork", "EXEC:cat"])
        ns._wait_listening("udpecho", "udp", 7)
        server = ns.server_ip
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            vm.enter_shell()
            vm.run_command("dhcp")
            vm.send(f"chain http://{server}/probe.efi pxe\r")
            s.note_match(vm, vm.expect(r"probe: load options: pxe\r?\n", 120))
            s.note_match(vm, vm.expect(r"probe: dhcp ack address 192\.168\.73\.1\d\d\r?\n", 60))
            s.note_match(vm, vm.expect(r"probe: mtftp size 3000\r?\n", 60))
            s.note_match(vm, vm.expect(r"probe: mtftp read 3000 bytes\r?\n", 60))
            s.note_match(vm, vm.expect(r"probe: udp echo tarn udp ping\r?\n", 30))
            s.note_match(vm, vm.expect(r"probe: download 1000 bytes, done\r?\n", 60))
            vm.expect(tarnqemu.SHELL_PROMPT, 60)


scenario.main(run)
