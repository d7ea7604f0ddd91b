#!/usr/bin/env python3
"""The "file" URI: "imgfetch file:/NAME" reads from the volume Tarn was started
from, and "imgfetch file://LABEL/NAME" from a second FAT volume found by its
label, in whatever case the label is written."""
# timeout: 300
import os

import artifacts
import scenario
import variants


def run(s):
    here = os.path.join(s.log_dir, s.name + ".files")
    os.makedirs(here, exist_ok=True)
    local = os.path.join(here, "local.txt")
    with open(local, "w") as f:
        f.write("x" * 1234)
    second = artifacts.fat_image(os.path.join(here, "second.img"), "TARNDATA",
                                 {"other.txt": b"y" * 4321})
    extra = ["-drive", f"format=raw,file={second}"]
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    with s.qemu(efi, boot_files={"local.txt": local}, extra_args=extra) as vm:
        vm.enter_shell()
        vm.run_command("imgfetch file:/local.txt")
        vm.run_command("imgfetch file://tarndata/other.txt")
        vm.send("imgstat\r")
        s.note_match(vm, vm.expect(r"local\.txt : 1234 bytes", 30))
        s.note_match(vm, vm.expect(r"other\.txt : 4321 bytes", 30))


scenario.main(run)
