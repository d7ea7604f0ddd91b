#!/usr/bin/env python3
"""debug"""
# timeout: 300
import os, shutil, time
import scenario, tarnqemu, variants, nic_fetch

def run(s):
    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    www = os.path.join(s.log_dir, s.name + ".www")
    shutil.rmtree(www, ignore_errors=True); os.makedirs(www)
    nic_fetch.make_file(os.path.join(www, "big.bin"), 32 << 20)
    with s.netns(www_root=www) as ns:
        nic = tarnqemu.Nic("pcnet", ns.taps[0].name, mac="52:54:00:73:00:51")
        with s.qemu(efi, nics=[nic], netns=ns, extra_args=["-monitor", f"unix:/tmp/mon_{os.getpid()}.sock,server,nowait"]) as vm:
            vm.enter_shell()
            vm.run_command("dhcp")
            vm.send(f"imgfetch http://{ns.server_ip}/big.bin\r")
            last = ""; same = 0
            for i in range(120):
                time.sleep(1)
                out = vm.output()[-40:]
                if "ok" in out: return
                same = same + 1 if out == last else 0
                last = out
                if same >= 8: break
            print("STALLED; monitor", f"/tmp/mon_{os.getpid()}.sock")
            time.sleep(100)
            vm.send("\x03"); time.sleep(2)
            vm.send("ifstat\r"); time.sleep(3)
            print(vm.output()[-1500:])
            s.fail("stalled")

scenario.main(run)
