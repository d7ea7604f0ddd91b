#!/usr/bin/env python3
"""The test-only image without Tarn's own NIC drivers (and without an embedded
script), started by the firmware's HTTP boot over a virtio-net NIC: its driver
model takes the NIC's Simple Network from the firmware's network drivers, which
the HTTP boot just used, and registers it as net0. From the shell, "dhcp" gets
a lease from dnsmasq over it, "ifstat" shows it, and the SMBIOS settings match
what QEMU was told. "exit" gives the NIC back: the firmware's network stack
then uses it again (the same HTTP boot, chosen again from the firmware's boot
manager, gets another lease and starts the image once more)."""
# timeout: 420
import os
import re
import shutil

import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:02"
UUID = "5f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8"
MAKER = "Tarn Test Works Incorporated"
PRODUCT = "Bench Box 7"
NO_PXE = ["-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=no",
          "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=no"]
SMBIOS = ["-smbios", f"type=1,manufacturer={MAKER},product={PRODUCT}", "-uuid", UUID]


def acks(ns):
    return len(re.findall(rf"DHCPACK\(tap0\) \S+ {MAC}", ns.read_log(ns.dnsmasq_log)))


def command(s, vm, line, regex, timeout=30):
    """Types a shell command; returns the match of regex in its output."""
    vm.send(line + "\r")
    m = vm.expect(regex, timeout)
    s.note_match(vm, m)
    vm.expect(tarnqemu.SHELL_PROMPT, timeout)
    return m


def run(s):
    fwnic = variants.fwnic(variants.build("noscript", {"TARN_EMBED_SCRIPT": ""}))
    www = s.folder("www")
    shutil.copyfile(fwnic, os.path.join(www, "boot.efi"))
    http_boot = ["--dhcp-vendorclass=set:efihttp,HTTPClient",
                 "--dhcp-option-force=tag:efihttp,60,HTTPClient",
                 "--dhcp-boot=tag:efihttp,http://192.168.73.1/boot.efi"]
    with s.netns(www_root=www, dnsmasq_args=http_boot) as ns:
        lo, hi = (int(a.rsplit(".", 1)[1]) for a in ns.taps[0].range)
        nic = tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)
        with s.qemu(None, nics=[nic], netns=ns, extra_args=NO_PXE + SMBIOS) as vm:
            s.note_match(vm, vm.expect(r"Start HTTP Boot over IPv4", 90))
            s.note_match(vm, vm.expect(r"Tarn initialising devices\.\.\.", 120))
            s.note_match(vm, vm.expect(r"ok\r?\n", 60))
            vm.enter_shell(60)
            before = acks(ns)
            # The firmware's Simple Network, driven by Tarn's "SNP" driver.
            command(s, vm, "dhcp", r"Configuring \(net0 " + MAC + r"\)", 30)
            if acks(ns) <= before:
                s.fail("dnsmasq acknowledged no lease for Tarn's dhcp")
            m = command(s, vm, "ifstat", r"net0: " + MAC + r" using SNP on \S+ \(open\)\n"
                        r"\s*\[Link:up, TX:(\d+) TXE:0 RX:(\d+) RXE:\d+\]")
            if int(m.group(1)) < 2 or int(m.group(2)) < 2:
                s.fail(f"ifstat counted TX {m.group(1)}, RX {m.group(2)} after a DHCP exchange")
            m = command(s, vm, "show net0/ip", r"net0\.dhcp/ip:ipv4 = 192\.168\.73\.(\d+)")
            if not lo <= int(m.group(1)) <= hi:
                s.fail(f"net0/ip {m.group(0)} is outside dnsmasq's range")
            command(s, vm, "show smbios/uuid", r"smbios/uuid:uuid = " + UUID + r"\n")
            command(s, vm, "show smbios/manufacturer",
                    r"smbios/manufacturer:string = " + re.escape(MAKER) + r"\n")
            command(s, vm, "show smbios/product",
                    r"smbios/product:string = " + re.escape(PRODUCT) + r"\n")
            # Tarn gives the NIC back and the firmware's menu returns: Boot
            # Manager, then its first entry (the NIC's HTTP boot).
            given_back = acks(ns)
            vm.send("exit\r")
            s.note_match(vm, vm.expect(r"Boot Maintenance Manager", 60))
            vm.send("\x1b[B\x1b[B\r")
            s.note_match(vm, vm.expect(r"UEFI HTTPv4 \(MAC:525400730002\)", 60))
            vm.send("\r")
            # The firmware's network stack works on the NIC again.
            s.note_match(vm, vm.expect(r"Start HTTP Boot over IPv4", 60))
            s.note_match(vm, vm.expect(r"Tarn initialising devices\.\.\.", 120))
            s.note_match(vm, vm.expect(r"ok\r?\n", 60))
            if acks(ns) <= given_back:
                s.fail("the firmware got no new lease after Tarn exited")
            if not ns.wait_log(ns.http_access_log, r'"(GET|HEAD) /boot\.efi HTTP/1\.1" 200', 10):
                s.fail("lighttpd never served boot.efi")


scenario.main(run)
