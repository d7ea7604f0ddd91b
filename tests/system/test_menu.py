#!/usr/bin/env python3
"""A script on the boot disk builds a menu from the shell; a key typed over the
serial console picks an item, and the script jumps to its label."""
# timeout: 240
import os
import subprocess

import scenario

SCRIPT = """#!tarn
menu Tarn menu test
item --gap Pick one:
item first First choice
item --key s second Second choice
choose --default first --timeout 60000 picked || goto cancelled
goto ${picked}
:first
echo menu-test picked first
exit
:second
echo menu-test picked second
exit
:cancelled
echo menu-test cancelled
"""


def shell_image(s):
    """The product image runs its built-in script and never offers the shell; the
    variant without one (beside the image, or built here) prompts for Ctrl-B."""
    beside = os.path.join(os.path.dirname(s.efi), "tarn-shell.efi")
    if os.path.exists(beside):
        return beside
    build = os.path.join(scenario.REPO, "build", "efi-shell")
    for cmd in (["cmake", "--preset", "efi", "-B", build, "-DTARN_EMBED_SCRIPT="],
                ["cmake", "--build", build]):
        done = subprocess.run(cmd, cwd=scenario.REPO, capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            s.fail("could not build the image without a built-in script:\n" + done.stdout[-2000:]
                   + done.stderr[-2000:])
    return os.path.join(build, "tarn.efi")


def run(s):
    image = shell_image(s)
    script = s.log_path("menu.tarn")
    with open(script, "w") as f:
        f.write(SCRIPT)
    with s.qemu(image, boot_files={"menu.tarn": script}) as vm:
        vm.expect(r"Press Ctrl-B", 120)
        vm.send("\x02")
        vm.expect(r"Tarn> ", 30)
        vm.send("chain file:/menu.tarn\r")
        # The menu screen is up with its countdown on the default item.
        vm.expect(r"Tarn menu test", 30)
        vm.expect(r"First choice", 10)
        vm.expect(r"\(\d+\)", 10)
        vm.send("s")
        picked = vm.expect(r"menu-test (picked \w+|cancelled)", 30)
        s.note_match(vm, picked)
        if picked.group(1) != "picked second":
            s.fail("the shortcut key did not pick the second item: " + picked.group(0))
        vm.expect(r"Tarn> ", 30)


scenario.main(run)
