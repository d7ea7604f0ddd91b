#!/usr/bin/env python3
"""Tarn's interactive shell in tarn.efi (built without an embedded script)
under OVMF over the serial console: Ctrl-B at the banner's prompt opens it,
and typed commands run, with their exit status chaining "&&" and "||", an
unknown command reported, and the Up key recalling the previous line."""
# timeout: 420
import scenario
import tarnqemu
import variants

UP = "\x1b[A"

# (typed line, what its output must match)
CASES = [
    ("echo hello", r"^hello\n"),
    ("iseq a a && echo yes", r"^yes\n"),
    ("iseq a b || echo no", r"^no\n"),
    ("iseq a b && echo wrong || echo right", r"^right\n"),
    ("set greeting howdy", None),
    ("echo ${greeting} there", r"^howdy there\n"),
    ("frobnicate now", r"^frobnicate: command not found\n"),
]


def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    with s.qemu(efi) as vm:
        vm.expect(r"Press Ctrl-B for the Tarn command line\.\.\.", 120)
        vm.send("\x02")
        s.note_match(vm, vm.expect(tarnqemu.SHELL_PROMPT, 30))
        for line, out in CASES:
            vm.send(line + "\r")
            if out:
                s.note_match(vm, vm.expect(out, 30))
            vm.expect(tarnqemu.SHELL_PROMPT, 30)
        # History: Up three times reaches the "echo ${greeting} there" line again.
        vm.send("echo once more\r")
        vm.expect(r"^once more\n", 30)
        vm.expect(tarnqemu.SHELL_PROMPT, 30)
        vm.send(UP + UP + UP)
        vm.send("\r")
        s.note_match(vm, vm.expect(r"^howdy there\n", 30))
        vm.expect(tarnqemu.SHELL_PROMPT, 30)
        # The shell still runs what follows a recalled line.
        vm.send("echo done\r")
        s.note_match(vm, vm.expect(r"^done\n", 30))


scenario.main(run)
