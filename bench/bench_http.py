#!/usr/bin/env python3
"""Download rate of Tarn's virtio-net driver against the firmware's own HTTP
boot, on the same QEMU machine and NIC, for the same 64 MiB file from lighttpd
in a network namespace. Not a test: it prints both rates and their ratio.

    bench/bench_http.py [--size MIB] [--model virtio-net-pci,...]

Tarn's time runs from the end of the typed "imgfetch" line to the next prompt;
the firmware's from its "File Size:" line to "Downloading...100%". Needs root
and tools/install-qemu.sh run once, like the system tests."""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "system"))

import netns  # noqa: E402
import tarnqemu  # noqa: E402
import variants  # noqa: E402
import virtio_fetch  # noqa: E402

MAC = "52:54:00:73:00:31"
NO_PXE = ["-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=no",
          "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=no"]
PROMPT = r"Tarn> "


def tarn_rate(efi, www, model, size, log_dir):
    with netns.Netns(www_root=www, workdir=os.path.join(log_dir, "tarn.netns")) as ns:
        nic = tarnqemu.Nic(model, ns.taps[0].name, mac=MAC)
        with tarnqemu.Qemu(efi, nics=[nic], netns=ns, log_path=os.path.join(log_dir, "tarn.log")) as vm:
            vm.expect(r"Ctrl-B", 120)
            vm.send("\x02")
            vm.expect(PROMPT, 30)
            vm.send("ifstat\r")
            driver = vm.expect(r"net0: \S+ using (\S+) on ", 30).group(1)
            vm.expect(PROMPT, 30)
            vm.send("dhcp\r")
            vm.expect(r"Configuring .*\bok\r?\n", 60)
            vm.expect(PROMPT, 30)
            vm.send(f"imgfetch http://{ns.server_ip}/big.efi\r")
            start = time.monotonic()
            vm.expect(PROMPT, 1200)
            seconds = time.monotonic() - start
            vm.send("imgstat\r")
            vm.expect(rf"big\.efi : {size} bytes", 30)
    return driver, seconds


def firmware_rate(www, model, log_dir):
    http_boot = ["--dhcp-vendorclass=set:efihttp,HTTPClient",
                 "--dhcp-option-force=tag:efihttp,60,HTTPClient",
                 "--dhcp-boot=tag:efihttp,http://192.168.73.1/big.efi"]
    with netns.Netns(www_root=www, dnsmasq_args=http_boot,
                     workdir=os.path.join(log_dir, "fw.netns")) as ns:
        nic = tarnqemu.Nic(model, ns.taps[0].name, mac=MAC)
        with tarnqemu.Qemu(None, nics=[nic], netns=ns, extra_args=NO_PXE,
                           log_path=os.path.join(log_dir, "firmware.log")) as vm:
            vm.expect(r"File Size:", 180)
            start = time.monotonic()
            vm.expect(r"Downloading\.\.\.100%", 1200)
            return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=64, help="file size in MiB (default 64)")
    ap.add_argument("--model", default="virtio-net-pci", help="QEMU NIC device (default virtio-net-pci)")
    a = ap.parse_args()
    size = a.size * 1024 * 1024
    log_dir = tempfile.mkdtemp(prefix="tarn-bench.")
    www = os.path.join(log_dir, "www")
    os.makedirs(www)
    # The firmware takes only a file it can start; the name says so, the content need not.
    virtio_fetch.make_file(os.path.join(www, "big.efi"), size)
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    netns.exit_on_signals()

    driver, tarn_s = tarn_rate(efi, www, a.model, size, log_dir)
    fw_s = firmware_rate(www, a.model, log_dir)
    mb = size / 1e6
    tarn_mbs, fw_mbs = mb / tarn_s, mb / fw_s
    print(f"NIC {a.model}, file {a.size} MiB, logs in {log_dir}")
    print(f"Tarn ({driver} driver): {tarn_s:.1f} s, {tarn_mbs:.2f} MB/s")
    print(f"firmware HTTP boot:    {fw_s:.1f} s, {fw_mbs:.2f} MB/s")
    print(f"ratio Tarn/firmware:   {tarn_mbs / fw_mbs:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
