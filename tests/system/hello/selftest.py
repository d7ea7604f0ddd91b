#!/usr/bin/env python3
"""Harness self-test: boots the hello image, types a line into the serial
console, checks the echo and that QEMU ends when the guest powers off.

    tests/system/hello/selftest.py    (builds the image first)
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import tarnqemu  # noqa: E402

TYPED = "typed 0123456789 abcdefghijklmnopqrstuvwxyz"


def main():
    efi = subprocess.run([os.path.join(HERE, "build.sh")], check=True, capture_output=True,
                         text=True).stdout.strip().splitlines()[-1]
    log = os.path.join(os.path.dirname(efi), "selftest.serial.log")
    with tarnqemu.Qemu(efi, log_path=log) as vm:
        try:
            vm.expect(r"^Tarn harness self-test image\n", 120)
            vm.expect(r"type a line: ", 10)
            vm.send(TYPED + "\r")
            got = vm.expect(r"got: \[(.*)\]\n", 30).group(1)
            if got != TYPED:
                raise tarnqemu.QemuError(f"typed {TYPED!r}, the guest saw {got!r}")
            rc = vm.wait_exit(30)
            if rc != 0:
                raise tarnqemu.QemuError(f"QEMU ended with status {rc}")
        except tarnqemu.QemuError as e:
            print(f"selftest: FAIL: {e}\n{vm.tail()}")
            return 1
    print("selftest: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
