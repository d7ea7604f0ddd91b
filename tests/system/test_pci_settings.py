#!/usr/bin/env python3
"""The "pci" settings block under OVMF: "show" of a setting whose numeric tag
names the NIC's function, offset 0 and length 4 prints the vendor and device
id QEMU gives the NIC, most significant byte first."""
# timeout: 420
import scenario
import tarnqemu
import variants

MAC = "52:54:00:73:00:61"
VENDOR, DEVICE = 0x8086, 0x100E  # QEMU's "e1000"


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    with s.netns(dhcp=False) as ns:
        nic = tarnqemu.Nic("e1000", ns.taps[0].name, mac=MAC)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            vm.enter_shell()
            # The NIC's function, as Tarn's PCI driver names it.
            vm.send("ifstat\r")
            m = vm.expect(r"net0: " + MAC + r" using \S+ on ([0-9a-f]{4}):([0-9a-f]{2}):([0-9a-f]{2})\.([0-7]) ", 30)
            s.note_match(vm, m)
            vm.expect(tarnqemu.SHELL_PROMPT, 30)
            seg, bus, slot, fn = (int(x, 16) for x in m.groups())
            busdevfn = (seg << 16) | (bus << 8) | (slot << 3) | fn
            tag = (busdevfn << 16) | (0 << 8) | 4
            vm.send(f"show pci/{tag:#x}\r")
            want = f"{DEVICE:04x}{VENDOR:04x}"
            s.note_match(vm, vm.expect(rf"pci/{tag:#x}:hexraw = {want}\r?\n", 30))
            vm.expect(tarnqemu.SHELL_PROMPT, 30)


scenario.main(run)
