#!/usr/bin/env python3
"""SAN boot over iSCSI and ATA over Ethernet: the same FAT disk image, holding the
probe as EFI/BOOT/BOOTX64.EFI, exported by tgtd (iSCSI) and by vblade (AoE) in the
namespace. "sanboot iscsi:..." and then "sanboot aoe:e7.3" each hand the disk to
the firmware as a block device, and the firmware boots the probe from it."""
# timeout: 600
import os
import shutil
import subprocess

import artifacts
import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:22"
IQN = "iqn.2026-12.invalid.tarn:sanboot"
SHELF, SLOT = 7, 3


def start_tgtd(ns, image):
    """tgtd on the server address with one LUN backed by the image."""
    control = str(7300 + os.getpid() % 600)  # its management socket's number, ours alone
    ns._spawn("tgtd", ["tgtd", "-f", "-C", control, "--iscsi", f"portal={ns.server_ip}:3260"])
    ns._wait_listening("tgtd", "tcp", 3260)

    def adm(*args):
        subprocess.run(ns.exec_prefix() + ["tgtadm", "-C", control, "--lld", "iscsi"] + list(args),
                       check=True, stdout=subprocess.DEVNULL, timeout=30)
    adm("--mode", "target", "--op", "new", "--tid", "1", "--targetname", IQN)
    adm("--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", "1", "--backing-store", image)
    adm("--mode", "target", "--op", "bind", "--tid", "1", "--initiator-address", "ALL")


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    work = os.path.join(s.log_dir, s.name + ".disks")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    iscsi_disk, aoe_disk = os.path.join(work, "iscsi.img"), os.path.join(work, "aoe.img")
    artifacts.san_disk(iscsi_disk, variants.probe(s.efi))
    shutil.copyfile(iscsi_disk, aoe_disk)
    with s.netns() as ns:
        start_tgtd(ns, iscsi_disk)
        ns._spawn("vblade", ["vblade", str(SHELF), str(SLOT), ns.taps[0].name, aoe_disk])
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            vm.enter_shell()
            vm.run_command("dhcp")
            artifacts.expect_san_boot(s, vm, f"iscsi:{ns.server_ip}:::1:{IQN}")
            artifacts.expect_san_boot(s, vm, f"aoe:e{SHELF}.{SLOT}")


scenario.main(run)
