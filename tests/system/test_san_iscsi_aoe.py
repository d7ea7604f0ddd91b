#!/usr/bin/env python3
"""SAN boot over iSCSI and ATA over Ethernet: the same FAT disk image, holding the
probe as EFI/BOOT/BOOTX64.EFI, exported by tgtd (iSCSI) and by vblade (AoE) in the
namespace. "sanboot iscsi:..." and then "sanboot aoe:e7.3" each hand the disk to
the firmware as a block device, and the firmware boots the probe from it."""
# timeout: 600
import os
import shutil

import artifacts
import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:22"
IQN = "iqn.2026-12.invalid.tarn:sanboot"
SHELF, SLOT = 7, 3


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    work = s.folder("disks")
    iscsi_disk, aoe_disk = os.path.join(work, "iscsi.img"), os.path.join(work, "aoe.img")
    artifacts.san_disk(iscsi_disk, variants.probe(s.efi))
    shutil.copyfile(iscsi_disk, aoe_disk)
    with s.netns() as ns:
        artifacts.start_tgtd(ns, iscsi_disk, IQN)
        ns._spawn("vblade", ["vblade", str(SHELF), str(SLOT), ns.taps[0].name, aoe_disk])
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            vm.enter_shell()
            vm.run_command("dhcp")
            artifacts.expect_san_boot(s, vm, f"iscsi:{ns.server_ip}:::1:{IQN}")
            artifacts.expect_san_boot(s, vm, f"aoe:e{SHELF}.{SLOT}")


scenario.main(run)
