#!/usr/bin/env python3
"""Downloads that fail leave nothing behind and the next one works: from Tarn's
shell, a file the web server and the TFTP server do not have, and a file whose
server dies half way (its announced length never arrives), each fail with an error
and register no image; then a file over HTTP and one over TFTP arrive whole, and
Tarn counted the frames they needed."""
# timeout: 420
import os
import re
import sys

import nic_fetch
import scenario
import tarnqemu
import variants

HERE = os.path.dirname(os.path.abspath(__file__))
MAC = "52:54:00:73:00:73"
HTTP_SIZE = 2 * 1024 * 1024
TFTP_SIZE = 256 * 1024
HALF_SIZE = 1024 * 1024
HALF_PORT = 8080
# The most a TFTP data block carries on a 1500-byte link (headers of 20 + 8 + 4
# bytes), each block acknowledged by a frame of its own.
TFTP_MAX_BLOCK = 1468


def fetch(s, vm, url, ok):
    """Runs "imgfetch url"; its line must end in " ok" exactly when `ok` says."""
    vm.send(f"imgfetch {url}\r")
    m = vm.expect(re.escape(url) + r"\.\.\.[^\n]*? (ok|[A-Z][^\n]*)\n", 120)
    s.note_match(vm, m)
    vm.expect(tarnqemu.SHELL_PROMPT, 30)
    if (m.group(1) == "ok") != ok:
        s.fail(f"imgfetch {url}: {m.group(1)!r}, where it should " + ("work" if ok else "fail"))


def registered(vm):
    vm.send("imgstat\r")
    listed = vm.expect(r"(?s)imgstat\n(.*?)" + tarnqemu.SHELL_PROMPT, 30).group(1)
    return dict(re.findall(r"^(\S+) : (\d+) bytes", listed, re.MULTILINE))


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    root = s.folder("root")
    nic_fetch.make_file(os.path.join(root, "good.bin"), HTTP_SIZE)
    nic_fetch.make_file(os.path.join(root, "small.bin"), TFTP_SIZE)
    with s.netns(www_root=root, tftp_root=root) as ns:
        server = ns.server_ip
        ns._spawn("halfway", [sys.executable, os.path.join(HERE, "halfway_http.py"), server, str(HALF_PORT),
                              str(HALF_SIZE)])
        ns._wait_listening("halfway", "tcp", HALF_PORT)
        with s.qemu(efi, nics=[tarnqemu.Nic("virtio-net-pci", ns.taps[0].name, mac=MAC)], netns=ns) as vm:
            vm.enter_shell()
            vm.run_command("dhcp")
            fetch(s, vm, f"http://{server}/missing.bin", ok=False)
            fetch(s, vm, f"tftp://{server}/missing.bin", ok=False)
            fetch(s, vm, f"http://{server}:{HALF_PORT}/half.bin", ok=False)
            if "half sent" not in ns.read_log(ns.path("halfway.out")):
                s.fail("the server that dies half way never sent its half")
            left = registered(vm)
            if left:
                s.fail(f"failed downloads left images registered: {left}")
            fetch(s, vm, f"http://{server}/good.bin", ok=True)
            fetch(s, vm, f"tftp://{server}/small.bin", ok=True)
            want = {"good.bin": str(HTTP_SIZE), "small.bin": str(TFTP_SIZE)}
            if registered(vm) != want:
                s.fail(f"registered after the good downloads: {registered(vm)}, not {want}")
            s.check_ifstat(vm, MAC, min_tx=TFTP_SIZE // TFTP_MAX_BLOCK,
                           min_rx=HTTP_SIZE // nic_fetch.MSS + TFTP_SIZE // TFTP_MAX_BLOCK)


scenario.main(run)
