#!/usr/bin/env python3
"""Download rate of Tarn's own driver for each QEMU NIC model it drives, beside a
Linux guest's on the same NIC: the same file from lighttpd in a network namespace,
the same QEMU options (q35, TCG, OVMF, romfile= empty), in the same run. Not a
test: it prints one line per NIC as it goes, then the table with the ratio.

    bench/bench_http.py [--size MIB] [--model MODEL[,OPTION=VALUE...]]...
                        [--tarn-only] [--firmware]

Each line also gives the frames each guest's interface received (far fewer than
the file's segments where the device merges them) and the segments the server had
to send again ("resent", from the namespace's TCP counters): frames lost on the
way in, which TCP waits out.
Tarn's time runs from the Enter that ends the typed "imgfetch" line to the next
prompt. The Linux guest is Debian's kernel booted by OVMF from QEMU's -kernel with a
busybox initramfs (tests/system/artifacts.py) that loads the kernel's own module
for the NIC, takes a static address and times "wget -O /dev/null" by its own
clock. --firmware adds the firmware's own HTTP boot where it has a driver
of its own (virtio-net), timed from its "File Size:" line to
"Downloading...100%". Needs root and tools/setup.sh run once, like the system
tests."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "system"))

import artifacts  # noqa: E402
import netns  # noqa: E402
import tarnqemu  # noqa: E402
import variants  # noqa: E402
import nic_fetch  # noqa: E402

MAC = "52:54:00:73:00:31"
# Every QEMU NIC model Tarn has a driver of its own for, with the Linux modules
# that drive it (None: the kernel package has none, so only Tarn's rate).
MODELS = {
    "virtio-net-pci": ["virtio_pci", "virtio_net"],
    "e1000": ["e1000"],
    "e1000e": ["e1000e"],
    "rtl8139": ["8139cp", "8139too"],
    "pcnet": ["pcnet32"],
    "ne2k_pci": ["ne2k-pci"],
    "ne2k_isa": None,
    "i82557b": ["e100"],
    "i82559er": ["e100"],
    "i82801": ["e100"],
    "vmxnet3": ["vmxnet3"],
    "tulip": ["tulip"],
}
# The firmware drives these itself.
FIRMWARE_MODELS = {"virtio-net-pci"}
NO_PXE = ["-fw_cfg", "name=opt/org.tianocore/IPv4PXESupport,string=no",
          "-fw_cfg", "name=opt/org.tianocore/IPv6PXESupport,string=no"]
PROMPT = r"Tarn> "
FILE = "big.efi"  # the firmware takes only a file it can start; the content need not be one
MEMORY = 512


def served(ns, size):
    """lighttpd logged the whole file as sent."""
    return ns.wait_log(ns.http_access_log, rf'"GET /{re.escape(FILE)} HTTP/1\.[01]" 200 {size}\b', 10)


def retransmitted(ns):
    """Segments the server sent again: frames the NIC (or QEMU behind it) lost."""
    out = subprocess.run(ns.exec_prefix() + ["cat", "/proc/net/snmp"], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    rows = [line.split() for line in out.splitlines() if line.startswith("Tcp:")]
    return int(dict(zip(rows[0], rows[1]))["RetransSegs"])


def tarn_rate(efi, www, model, size, log_dir):
    with netns.Netns(www_root=www, workdir=os.path.join(log_dir, "tarn.netns")) as ns:
        nic = tarnqemu.Nic(model, ns.taps[0].name, mac=MAC)
        with tarnqemu.Qemu(efi, nics=[nic], netns=ns, memory=MEMORY,
                           log_path=os.path.join(log_dir, "tarn.log")) as vm:
            vm.enter_shell()
            vm.send("ifstat\r")
            driver = vm.expect(r"net0: \S+ using (\S+) on ", 30).group(1)
            vm.expect(PROMPT, 30)
            vm.send("dhcp\r")
            vm.expect(r"Configuring .*\bok\r?\n", 60)
            vm.expect(PROMPT, 30)
            vm.send(f"imgfetch http://{ns.server_ip}/{FILE}")
            start = time.monotonic()
            vm.send("\r")
            vm.expect(PROMPT, 1200)
            seconds = time.monotonic() - start
            vm.send("imgstat\r")
            vm.expect(rf"{re.escape(FILE)} : {size} bytes", 30)
            vm.expect(PROMPT, 30)
            vm.send("ifstat\r")
            frames = int(vm.expect(r"\bRX:(\d+)", 30).group(1))
        if not served(ns, size):
            raise RuntimeError(f"{model}: lighttpd did not log the whole file for Tarn")
        return driver, seconds, retransmitted(ns), frames


def linux_rate(modules, www, model, size, log_dir):
    order = artifacts.module_load_order(modules)
    initrd = artifacts.fetch_initrd(modules)
    with netns.Netns(www_root=www, dhcp=False, workdir=os.path.join(log_dir, "linux.netns")) as ns:
        tap = ns.taps[0]
        cmdline = ["console=ttyS0", "quiet", f"fetch.load={','.join(order)}",
                   f"fetch.ip={tap.client_ip}/{netns.PREFIX}", f"fetch.server={tap.server_ip}",
                   f"fetch.url=http://{tap.server_ip}/{FILE}"]
        nic = tarnqemu.Nic(model, tap.name, mac=MAC)
        extra = ["-kernel", artifacts.kernel(), "-initrd", initrd, "-append", " ".join(cmdline)]
        with tarnqemu.Qemu(None, nics=[nic], netns=ns, extra_args=extra, memory=MEMORY,
                           log_path=os.path.join(log_dir, "linux.log")) as vm:
            driver = vm.expect(r"initramfs: interface \S+ driven by (\S*)\r?\n", 300).group(1)
            m = vm.expect(rf"{re.escape(artifacts.FETCH_MARKER)} ([0-9.]+) s|"
                          r"initramfs: (wget failed.*|\S+ does not answer)", 900)
            if not m.group(1):
                raise RuntimeError(f"{model}: the Linux guest says {m.group(2)}")
            seconds = float(m.group(1))
            frames = re.search(r"initramfs: \S+ received (\d+) frames", vm.output)
            if seconds <= 0:
                raise RuntimeError(f"{model}: the Linux guest's clock did not move")
        if not served(ns, size):
            raise RuntimeError(f"{model}: lighttpd did not log the whole file for Linux")
        return driver, seconds, retransmitted(ns), int(frames.group(1)) if frames else None


def firmware_rate(www, model, log_dir):
    http_boot = ["--dhcp-vendorclass=set:efihttp,HTTPClient",
                 "--dhcp-option-force=tag:efihttp,60,HTTPClient",
                 f"--dhcp-boot=tag:efihttp,http://192.168.73.1/{FILE}"]
    with netns.Netns(www_root=www, dnsmasq_args=http_boot,
                     workdir=os.path.join(log_dir, "fw.netns")) as ns:
        nic = tarnqemu.Nic(model, ns.taps[0].name, mac=MAC)
        with tarnqemu.Qemu(None, nics=[nic], netns=ns, extra_args=NO_PXE, memory=MEMORY,
                           log_path=os.path.join(log_dir, "firmware.log")) as vm:
            vm.expect(r"File Size:", 180)
            start = time.monotonic()
            vm.expect(r"Downloading\.\.\.100%", 1200)
            return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=32, help="file size in MiB (default 32)")
    ap.add_argument("--model", action="append",
                    help="a QEMU NIC device, with any device options after commas "
                         "(e1000 or virtio-net-pci,guest_tso4=off); repeat it for several "
                         "(default: every one Tarn drives)")
    ap.add_argument("--tarn-only", action="store_true", help="measure Tarn alone")
    ap.add_argument("--firmware", action="store_true",
                    help="also the firmware's HTTP boot where it drives the NIC itself")
    a = ap.parse_args()
    models = a.model or list(MODELS)
    unknown = [m for m in models if m.split(",")[0] not in MODELS]
    if unknown:
        ap.error(f"no such model: {', '.join(unknown)} (known: {', '.join(MODELS)})")
    size = a.size * 1024 * 1024
    log_dir = tempfile.mkdtemp(prefix="tarn-bench.")
    www = os.path.join(log_dir, "www")
    os.makedirs(www)
    nic_fetch.make_file(os.path.join(www, FILE), size)
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    netns.exit_on_signals()

    mib = size / (1 << 20)
    print(f"file {a.size} MiB, logs in {log_dir}", flush=True)
    rows = []
    for model in models:
        name = model.split(",")[0]
        model_dir = os.path.join(log_dir, model.replace(",", "_"))
        os.makedirs(model_dir)
        tarn = linux = None
        line = f"{model:16s}"
        try:
            driver, tarn_s, resent, frames = tarn_rate(efi, www, model, size, model_dir)
            tarn = mib / tarn_s
            line += f" Tarn ({driver}): {tarn_s:6.2f} s, {tarn:6.1f} MiB/s, {frames} frames, {resent} resent"
        except Exception as e:  # one NIC's failure still leaves the others' figures
            line += f" Tarn failed: {e}"
        if MODELS[name] and not a.tarn_only:
            try:
                ldriver, linux_s, resent, frames = linux_rate(MODELS[name], www, model, size, model_dir)
                linux = mib / linux_s
                line += f"; Linux ({ldriver}): {linux_s:6.2f} s, {linux:6.1f} MiB/s, {frames} frames, {resent} resent"
            except Exception as e:
                line += f"; Linux failed: {e}"
            if tarn and linux:
                line += f"; ratio {tarn / linux:.2f}"
        if a.firmware and name in FIRMWARE_MODELS:
            fw_s = firmware_rate(www, model, model_dir)
            line += f"; firmware HTTP boot: {fw_s:6.1f} s, {mib / fw_s:6.1f} MiB/s"
        print(line, flush=True)
        rows.append((model, tarn, linux))

    def rate(r):
        return f"{r:.1f}" if r else "-"
    print("\n| NIC | Tarn MiB/s | Linux MiB/s | ratio |\n|---|---|---|---|")
    for model, tarn, linux in rows:
        ratio = f"{tarn / linux:.2f}" if tarn and linux else "-"
        print(f"| {model} | {rate(tarn)} | {rate(linux)} | {ratio} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
