#!/usr/bin/env python3
"""Boots an EFI image under QEMU (q35, TCG, OVMF) and talks to its serial console.

QEMU is the copy tools/install-qemu.sh unpacked (no option ROM package on
the machine); every NIC gets an empty romfile so only Tarn's drivers and the
firmware's ever drive it.

    with Qemu("tarn.efi", log_path="boot.log") as vm:
        vm.expect(r"Tarn \\S+", timeout=60)
        vm.send("help\\r")

Command line:

    tarnqemu.py EFI [--expect REGEX] [--timeout S] [--nic MODEL:TAP] [--netns NS]
                    [--log FILE] [-- EXTRA QEMU ARGS]
"""

import argparse
import codecs
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import netns

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
SEABIOS_DIR = "/usr/share/seabios"
TYPE_DELAY = 0.03
SHELL_PROMPT = r"Tarn> "
# Tarn's first line; the newline keeps a half-written line from matching.
DEFAULT_EXPECT = r"^Tarn\b.*\S.*\n"

# What the firmware prints on the serial port when the processor faults (for example
# "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!"),
# followed by the registers, wherever the console line stood; then it halts, so
# nothing a scenario waits for follows.
EXCEPTION_RE = re.compile(r"!!!! (?:X64|IA32) Exception Type - [^\n]*")
EXCEPTION_DUMP_LINES = 8

# NICs without a PCI function have no option ROM property to empty.
ISA_NICS = {"ne2k_isa"}

# Terminal control the firmware writes between text: CSI sequences,
# character-set selection and the two-character escapes.
ESC_RE = re.compile(r"\x1b(?:\[[0-?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[=>78cDEHM])")


def qemu_dir():
    d = os.environ.get("TARN_QEMU_DIR")
    if d:
        return d
    if os.geteuid() == 0:
        return "/var/cache/tarn-qemu"
    return os.path.join(os.path.expanduser("~"), ".cache", "tarn-qemu")


def qemu_binary():
    return os.path.join(qemu_dir(), "usr", "bin", "qemu-system-x86_64")


class QemuError(Exception):
    pass


class ExpectTimeout(QemuError):
    pass


class QemuExited(QemuError):
    pass


class FirmwareException(QemuError):
    """The firmware's exception dump appeared on the console."""


class Nic:
    def __init__(self, model, tap, mac=None):
        self.model = model
        self.tap = tap
        self.mac = mac

    @classmethod
    def parse(cls, text):
        model, _, tap = text.partition(":")
        if not model or not tap:
            raise ValueError(f"NIC must be MODEL:TAP, not {text!r}")
        return cls(model, tap)


class Qemu:
    """One QEMU run. All waits are bounded; leaving `with` always ends QEMU.

    efi         image to boot from a FAT folder as EFI/BOOT/BOOTX64.EFI
                (None: no disk, e.g. when the firmware boots from the network)
    boot_files  further files for the boot folder: {relative path: host path}
    nics        Nic list; each becomes a tap netdev and a device with romfile=
    netns       a Netns (or namespace name) QEMU runs in, where its taps live
    extra_args  further QEMU arguments (-smbios, -fw_cfg, ...)
    log_path    where the serial log goes (default: a file in the work folder)
    """

    def __init__(self, efi=None, *, boot_files=None, nics=(), netns=None, extra_args=(),
                 memory=512, no_reboot=True, log_path=None):
        self.efi = efi
        self.boot_files = dict(boot_files or {})
        self.nics = list(nics)
        self.netns = getattr(netns, "name", netns)
        self.extra_args = list(extra_args)
        self.memory = memory
        self.no_reboot = no_reboot
        self.log_path = log_path
        self.proc = None
        self.workdir = None
        self.started_at = None
        self.first_output_at = None
        self._text = ""
        self._pending = ""
        self._pos = 0
        self._exception_scanned = 0
        self._eof = False
        self._cond = threading.Condition()
        self._log = None
        self._threads = []

    # -- setup -------------------------------------------------------------
    def _boot_folder(self):
        d = os.path.join(self.workdir, "disk")
        files = dict(self.boot_files)
        if self.efi:
            files["EFI/BOOT/BOOTX64.EFI"] = self.efi
        for rel, src in files.items():
            dst = os.path.join(d, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(src, dst)
        return d if files else None

    def command(self):
        qdir = qemu_dir()
        vars_copy = os.path.join(self.workdir, "OVMF_VARS.fd")
        shutil.copyfile(OVMF_VARS, vars_copy)
        cmd = [qemu_binary(),
               "-L", os.path.join(qdir, "usr", "share", "qemu"), "-L", SEABIOS_DIR,
               "-machine", "q35", "-accel", "tcg", "-m", str(self.memory), "-smp", "1",
               "-nodefaults", "-display", "none", "-monitor", "none",
               "-chardev", "stdio,id=ser0,signal=off", "-serial", "chardev:ser0",
               "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
               "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
        if self.no_reboot:
            cmd.append("-no-reboot")
        disk = self._boot_folder()
        if disk:
            cmd += ["-drive", f"format=raw,file=fat:rw:{disk}"]
        for i, nic in enumerate(self.nics):
            mac = nic.mac or f"52:54:00:12:34:{0x56 + i:02x}"
            dev = f"{nic.model},netdev=net{i},mac={mac}"
            if nic.model.split(",")[0] not in ISA_NICS:
                dev += ",romfile="
            cmd += ["-netdev", f"tap,id=net{i},ifname={nic.tap},script=no,downscript=no",
                    "-device", dev]
        cmd += self.extra_args
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        return netns.die_with_parent(cmd)

    # -- life --------------------------------------------------------------
    def start(self):
        if not os.access(qemu_binary(), os.X_OK):
            raise QemuError(f"{qemu_binary()} missing: run tools/install-qemu.sh")
        self.workdir = tempfile.mkdtemp(prefix="tarnqemu.")
        if not self.log_path:
            self.log_path = os.path.join(self.workdir, "serial.log")
        os.makedirs(os.path.dirname(os.path.abspath(self.log_path)), exist_ok=True)
        self._log = open(self.log_path, "w", encoding="utf-8", errors="replace")
        cmd = self.command()
        self._log.write("# " + " ".join(cmd) + "\n")
        self._log.flush()
        env = dict(os.environ, QEMU_MODULE_DIR=os.path.join(qemu_dir(), "usr", "lib",
                                                            "x86_64-linux-gnu", "qemu"))
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True)
        for fn, stream in ((self._read_serial, self.proc.stdout), (self._read_stderr, self.proc.stderr)):
            t = threading.Thread(target=fn, args=(stream,), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def _read_serial(self, stream):
        dec = codecs.getincrementaldecoder("utf-8")(errors="replace")
        fd = stream.fileno()
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self._add(dec.decode(chunk))
        with self._cond:
            self._add(dec.decode(b"", final=True), flush=True)
            self._eof = True
            self._cond.notify_all()

    def _read_stderr(self, stream):
        # QEMU's own complaints go to the log only, never into what expect() sees.
        for line in iter(stream.readline, b""):
            with self._cond:
                sep = "" if self._text.endswith("\n") or not self._text else "\n"
                self._log_write(sep + "qemu: " + line.decode("utf-8", "replace"))

    def _log_write(self, text):
        if self._log and not self._log.closed:
            self._log.write(text)
            self._log.flush()

    def _add(self, raw, flush=False):
        with self._cond:
            pending = self._pending + raw
            cut = len(pending)
            # Hold back an escape sequence cut in two by the read.
            esc = pending.rfind("\x1b")
            if not flush and esc != -1 and len(pending) - esc < 32 and not ESC_RE.match(pending, esc):
                cut = esc
            clean = ESC_RE.sub("", pending[:cut]).replace("\r", "")
            self._pending = pending[cut:]
            if clean:
                if self.first_output_at is None and clean.strip():
                    self.first_output_at = time.monotonic()
                self._text += clean
                self._log_write(clean)
                self._cond.notify_all()

    @property
    def output(self):
        """Everything the console showed so far, without terminal control."""
        with self._cond:
            return self._text

    def tail(self, lines=40):
        return "\n".join(self.read_log().splitlines()[-lines:])

    def read_log(self):
        if not self.log_path:
            return ""
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def firmware_exception(self):
        """The firmware's exception dump (its first lines) if the console showed one, else None."""
        with self._cond:
            # A line cut by the read is looked at again once it is whole.
            m = EXCEPTION_RE.search(self._text, max(0, self._exception_scanned - 256))
            if not m:
                self._exception_scanned = len(self._text)
                return None
            return "\n".join(self._text[m.start():].splitlines()[:EXCEPTION_DUMP_LINES])

    def check_firmware_exception(self):
        """Raises FirmwareException when the console showed the firmware's exception dump."""
        dump = self.firmware_exception()
        if dump:
            raise FirmwareException("the firmware reported a processor exception:\n" + dump)

    def expect(self, regex, timeout):
        """Waits for regex in the console output after the last match; returns the match.
        The firmware's exception dump ends the wait at once (FirmwareException)."""
        rx = re.compile(regex, re.MULTILINE) if isinstance(regex, str) else regex
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                self.check_firmware_exception()
                m = rx.search(self._text, self._pos)
                if m:
                    self._pos = m.end()
                    return m
                if self._eof:
                    raise QemuExited(f"QEMU ended before {rx.pattern!r} appeared "
                                     f"(status {self.proc.poll()})")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ExpectTimeout(f"{rx.pattern!r} did not appear within {timeout:.0f} s")
                self._cond.wait(min(left, 1.0))

    def send(self, text, delay=TYPE_DELAY):
        """Types text into the serial console, one character at a time.

        The console's Enter key is "\r"; a typist faster than this loses
        characters in the firmware's serial buffer."""
        for ch in text:
            try:
                self.proc.stdin.write(ch.encode("utf-8"))
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                raise QemuExited(f"QEMU ended while typing (status {self.proc.poll()})") from None
            time.sleep(delay)

    def enter_shell(self, timeout=120):
        """Takes a booting image's Ctrl-B offer and waits for the shell's prompt."""
        self.expect(r"Ctrl-B", timeout)
        self.send("\x02")
        return self.expect(SHELL_PROMPT, 30)

    def run_command(self, line, timeout=60):
        """Types a command line into the shell and waits for the prompt after it."""
        self.send(line + "\r")
        return self.expect(SHELL_PROMPT, timeout)

    def wait_exit(self, timeout):
        """Waits for QEMU to end by itself; returns its exit status."""
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise ExpectTimeout(f"QEMU still running after {timeout:.0f} s") from None
        self._join_readers()
        return rc

    def _join_readers(self):
        for t in self._threads:
            t.join(timeout=5)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc:
            self._join_readers()
            for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                try:
                    s.close()
                except OSError:
                    pass
        with self._cond:
            if self._log and not self._log.closed:
                self._log.close()
        if self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        self.kill()
        return False


def main(argv=None):
    ap = argparse.ArgumentParser(description="Boot an EFI image under QEMU and wait for a line.")
    ap.add_argument("efi", nargs="?", default=os.environ.get("TARN_EFI"))
    ap.add_argument("--expect", default=DEFAULT_EXPECT, help="regex to wait for")
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--nic", action="append", default=[], type=Nic.parse, metavar="MODEL:TAP")
    ap.add_argument("--netns", help="namespace QEMU runs in (where the taps are)")
    ap.add_argument("--log", help="serial log file")
    argv = list(sys.argv[1:] if argv is None else argv)
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    a = ap.parse_args(argv)
    if not a.efi and not a.nic:
        ap.error("give an EFI image (or TARN_EFI), or a NIC to boot from")
    netns.exit_on_signals()
    log = a.log or os.path.abspath("tarnqemu-serial.log")
    with Qemu(a.efi, nics=a.nic, netns=a.netns, extra_args=extra, log_path=log) as vm:
        try:
            m = vm.expect(a.expect, a.timeout)
        except QemuError as e:
            print(f"FAIL: {e}\n--- last lines of {log}\n{vm.tail()}", file=sys.stderr)
            return 1
        now = time.monotonic()
        first = (vm.first_output_at or now) - vm.started_at
        print(f"matched {m.group(0).strip()!r} after {now - vm.started_at:.1f} s "
              f"(first console output after {first:.1f} s); log in {log}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
