"""The body of the NIC driver scenarios: from Tarn's shell, "dhcp" over one QEMU
NIC model (started without an option ROM), a 32 MiB HTTP download whose size
"imgstat" shows and whose speed it prints, and "ifstat" proving Tarn's own driver
(not the firmware's Simple Network) drives the NIC, then that Tarn counted at least
the frames the download needs each way and at most ERRORS_ALLOWED transmit and
receive errors."""

import os
import time

import capture
import tarnqemu
import variants

SIZE = 32 * 1024 * 1024
# Transmit (TXE) and receive (RXE) errors a download may leave, each. Receive errors
# count frames the stack turns away too: dnsmasq's ping of the address it offers arrives
# before Tarn has a route (one); the scenario harness keeps the tap free of IPv6 chatter.
ERRORS_ALLOWED = 4
# Frames the download needs at the least: on a 1500-byte link a segment carries at
# most 1460 bytes of the file, and the server sends no more than Tarn's largest
# window (256 KiB) before Tarn acknowledges.
MSS = 1460
MAX_WINDOW = 256 * 1024


def make_file(path, size):
    """A file of `size` bytes with varying content (no compressible zeros)."""
    block = bytes(range(256)) * 4096
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def run(s, model, mac, driver, wire=None):
    """`driver` is the name Tarn's driver gives in "ifstat" ("virtio-net", ...); `wire`,
    when given, is called as wire(s, lengths) with the lengths of the frames the NIC
    sent during the download, as tshark captured them on the tap."""
    if wire:
        s.need_peer("tshark")  # the capture's, before anything starts
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    www = s.folder("www")
    make_file(os.path.join(www, "big.bin"), SIZE)
    with s.netns(www_root=www) as ns:
        nic = tarnqemu.Nic(model, ns.taps[0].name, mac=mac)
        with s.qemu(efi, nics=[nic], netns=ns) as vm:
            vm.enter_shell()
            vm.send("ifstat\r")
            # Tarn's PCI driver names the device by its PCI address; the
            # firmware's Simple Network would show up as an EFI device.
            m = vm.expect(r"net0: " + mac.lower() + r" using (\S+) on (\S+) ", 30)
            s.note_match(vm, m)
            if m.group(1) != driver:
                s.fail(f"net0 is driven by {m.group(1)!r}, not Tarn's {driver} driver")
            vm.expect(tarnqemu.SHELL_PROMPT, 30)
            vm.send("dhcp\r")
            s.note_match(vm, vm.expect(r"Configuring .*\bok\r?\n", 60))
            vm.expect(tarnqemu.SHELL_PROMPT, 30)
            cap = wire and capture.Capture(s, ns, "ether src " + mac.lower())
            start = time.monotonic()
            vm.run_command(f"imgfetch http://{ns.server_ip}/big.bin", 600)
            secs = time.monotonic() - start
            if cap:
                wire(s, cap.stop())
            print(f"{s.name}: {SIZE} bytes in {secs:.1f} s "
                  f"({SIZE / secs / (1 << 20):.2f} MiB/s, the prompt's round trip included)")
            vm.send("imgstat\r")
            s.note_match(vm, vm.expect(rf"big\.bin : {SIZE} bytes", 30))
            vm.expect(tarnqemu.SHELL_PROMPT, 30)
            s.check_ifstat(vm, mac, min_tx=SIZE // MAX_WINDOW, min_rx=SIZE // MSS, max_errors=ERRORS_ALLOWED)
        if not ns.wait_log(ns.http_access_log, r'"GET /big\.bin HTTP/1\.1" 200', 10):
            s.fail("lighttpd never served big.bin")
