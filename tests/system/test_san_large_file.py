#!/usr/bin/env python3
"""A file of more than 8 MiB from a hooked SAN disk: one FAT disk image, served over
HTTP (lighttpd), AoE (vblade) and iSCSI (tgtd), is hooked with "sanhook" over each in
turn, and "imgfetch file://LABEL/big.bin" reads the file through the firmware's FAT
driver, whose every disk read runs Tarn's own network stack. The probe, chained
afterwards, reads the image back through the file system Tarn installs for it and
prints its size and CRC-32, which must be the file's."""
# timeout: 600
import os
import random
import shutil
import zlib

import artifacts
import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:23"
IQN = "iqn.2026-12.invalid.tarn:bigfile"
SHELF, SLOT = 7, 4
# Not a multiple of any block or cluster size, so the last piece is a partial one.
BIG_SIZE = 8 * 1024 * 1024 + 12345


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    work = s.folder("www")
    big = random.Random(36).randbytes(BIG_SIZE)
    crc = f"{zlib.crc32(big):08x}"
    disk = os.path.join(work, "disk.img")
    artifacts.san_disk(disk, variants.probe(s.efi), {"big.bin": big}, size_kib=16384)
    aoe_disk, iscsi_disk = os.path.join(work, "aoe.img"), os.path.join(work, "iscsi.img")
    shutil.copyfile(disk, aoe_disk)
    shutil.copyfile(disk, iscsi_disk)
    shutil.copyfile(variants.probe(s.efi), os.path.join(work, "probe.efi"))
    with s.netns(www_root=work) as ns:
        artifacts.start_tgtd(ns, iscsi_disk, IQN)
        ns._spawn("vblade", ["vblade", str(SHELF), str(SLOT), ns.taps[0].name, aoe_disk])
        server = ns.server_ip
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            vm.enter_shell()
            vm.run_command("dhcp")
            for uri in (f"http://{server}/disk.img", f"aoe:e{SHELF}.{SLOT}", f"iscsi:{server}:::1:{IQN}"):
                print(f"{s.name}: {uri}")
                artifacts.san_hook_fetch(s, vm, uri, "big.bin", BIG_SIZE, timeout=600)
                vm.send(f"chain http://{server}/probe.efi\r")
                s.note_match(vm, vm.expect(rf"probe: read big\.bin {BIG_SIZE} bytes\r?\n", 300))
                s.note_match(vm, vm.expect(rf"probe: crc32 big\.bin {crc}\r?\n", 300))
                vm.expect(tarnqemu.SHELL_PROMPT, 120)
                vm.run_command("imgfree")
                artifacts.san_unhook(s, vm)


scenario.main(run)
