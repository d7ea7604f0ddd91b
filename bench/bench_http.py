#!/usr/bin/env python3
"""Download rate of Tarn's own driver for each QEMU NIC model it drives, and of
the firmware's own HTTP boot where the firmware has a driver of its own for the
NIC (virtio-net; the others have no option ROM here), for the same 64 MiB file
from lighttpd in a network namespace. Not a test: it prints one line per NIC.

    bench/bench_http.py [--size MIB] [--model MODEL,...]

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
import nic_fetch  # noqa: E402

MAC = "52:54:00:73:00:31"
# Every QEMU NIC model Tarn has a driver of its own for (the QEMU device and its
# options, as the system scenarios run them).
MODELS = ["virtio-net-pci", "e1000", "e1000e", "pcnet", "tulip", "vmxnet3",
          "i82557b", "i82559er", "i82801", "rtl8139"]
# The firmware drives these itself; for the rest only Tarn's rate is measured.
FIRMWARE_MODELS = {"virtio-net-pci"}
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
    ap.add_argument("--model", default=",".join(MODELS),
                    help="QEMU NIC devices, comma-separated (default: all Tarn drives)")
    a = ap.parse_args()
    size = a.size * 1024 * 1024
    log_dir = tempfile.mkdtemp(prefix="tarn-bench.")
    www = os.path.join(log_dir, "www")
    os.makedirs(www)
    # The firmware takes only a file it can start; the name says so, the content need not.
    nic_fetch.make_file(os.path.join(www, "big.efi"), size)
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    netns.exit_on_signals()

    mb = size / 1e6
    print(f"file {a.size} MiB, logs in {log_dir}")
    for model in a.model.split(","):
        model_dir = os.path.join(log_dir, model.replace(",", "_"))
        os.makedirs(model_dir)
        driver, tarn_s = tarn_rate(efi, www, model, size, model_dir)
        line = f"{model:16s} Tarn ({driver}): {tarn_s:6.1f} s, {mb / tarn_s:6.2f} MB/s"
        if model in FIRMWARE_MODELS:
            fw_s = firmware_rate(www, model, model_dir)
            line += f"; firmware HTTP boot: {fw_s:6.1f} s, {mb / fw_s:6.2f} MB/s, ratio {fw_s / tarn_s:.2f}"
        print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
