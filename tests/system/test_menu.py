#!/usr/bin/env python3
"""A script on the boot disk builds a menu from the shell; a key typed over the
serial console picks an item, and the script jumps to its label."""
# timeout: 240
import os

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


def run(s):
    script = s.log_path("menu.tarn")
    with open(script, "w") as f:
        f.write(SCRIPT)
    with s.qemu(s.efi, boot_files={"menu.tarn": script}) as vm:
        vm.expect(r"Press Ctrl-B", 120)
        vm.send("\x02")
        vm.expect(r"Tarn> ", 30)
        vm.send("chain file:/menu.tarn\r")
        # The menu screen is up with its countdown on the default item.
        vm.expect(r"Tarn menu test", 30)
        vm.expect(r"First choice", 10)
        vm.expect(r"\(\d+\)", 10)
        vm.send("s")
        s.note_match(vm, vm.expect(r"menu-test (picked \w+|cancelled)", 30))
        text = vm.output()
        if "menu-test picked second" not in text:
            s.fail("the shortcut key did not pick the second item")
        vm.expect(r"Tarn> ", 30)


scenario.main(run)
