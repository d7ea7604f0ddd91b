#!/usr/bin/env python3
"""Boot loaders and operating systems that no one here wrote, built for the system
tests into build/artifacts/ from Debian's packages:

  * a GRUB EFI image made with grub-mkimage (grub-efi-amd64-bin) around a
    configuration the scenario gives;
  * the kernel of linux-image-amd64 (its EFI stub), unpacked from the package
    rather than installed, so nothing on this machine's /boot changes;
  * an initramfs holding busybox-static and an init that prints a marker on the
    serial console and powers the machine off;
  * an initramfs for the download benchmark: the same busybox, the kernel's own
    NIC modules, and an init that fetches one file over HTTP and prints how long
    that took.

    python3 tests/system/artifacts.py      # builds the kernel and the initramfs

Scenarios import it and call kernel(), initrd() and grub(config)."""

import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys

import tarnqemu

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
OUT = os.path.join(REPO, "build", "artifacts")

GRUB_MODULES = ["efinet", "net", "tftp", "http", "normal", "echo", "cat", "test", "halt"]
GRUB_LIB = "/usr/lib/grub/x86_64-efi"
BUSYBOX = "/bin/busybox"

INIT_MARKER = "initramfs: Tarn booted Linux"
INIT_SCRIPT = f"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev
/bin/busybox mount -t proc proc /proc
/bin/busybox echo "{INIT_MARKER}"
/bin/busybox echo "initramfs: cmdline $(/bin/busybox cat /proc/cmdline)"
/bin/busybox poweroff -f
"""


# The fetching init: the command line says which modules to load (in order), the
# address to take, the server to wait for and the URL. Only wget is timed, from
# inside the guest, by the kernel's clock in /proc/timer_list (nanoseconds; busybox's
# date has no fraction of a second). A transfer still running after 300 s is
# stopped and fails. The count of frames the interface received tells whether the
# device handed over segments merged (fewer frames than the file's segments).
FETCH_MARKER = "initramfs: fetched"
FETCH_INIT = """#!/bin/busybox sh
export PATH=/bin
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
now() { sed -n 's/^now at \\([0-9]*\\) nsecs$/\\1/p' /proc/timer_list | head -n 1; }
for word in $(cat /proc/cmdline); do
	case "$word" in
	fetch.load=*) load="${word#fetch.load=}" ;;
	fetch.ip=*) ip="${word#fetch.ip=}" ;;
	fetch.server=*) server="${word#fetch.server=}" ;;
	fetch.url=*) url="${word#fetch.url=}" ;;
	esac
done
for m in $(echo "$load" | tr , " "); do
	insmod "/lib/modules/$m.ko" || echo "initramfs: insmod $m failed"
done
ifname=""
for i in $(seq 1 50); do
	for d in /sys/class/net/*; do
		[ "${d##*/}" = lo ] || ifname="${d##*/}"
	done
	[ -n "$ifname" ] && break
	sleep 0.2
done
echo "initramfs: interface ${ifname:-none} driven by $(basename $(readlink /sys/class/net/$ifname/device/driver) 2>/dev/null)"
ip link set lo up
ip link set "$ifname" up
ip addr add "$ip" dev "$ifname"
up=""
for i in $(seq 1 60); do
	if ping -c 1 -W 1 "$server" >/dev/null 2>&1; then up=1; break; fi
done
if [ -z "$up" ]; then
	echo "initramfs: $server does not answer"
else
	echo "initramfs: $server answers, fetching $url"
	t0=$(now)
	wget -q -O /dev/null "$url" &
	fetch=$!
	(sleep 300; kill $fetch) 2>/dev/null &
	watchdog=$!
	wait $fetch
	rc=$?
	t1=$(now)
	kill $watchdog 2>/dev/null
	if [ $rc -eq 0 ]; then
		echo "initramfs: $ifname received $(cat /sys/class/net/$ifname/statistics/rx_packets) frames"
		echo "@MARKER@ $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }') s"
	else
		echo "initramfs: wget failed with status $rc"
	fi
fi
poweroff -f
""".replace("@MARKER@", FETCH_MARKER)


def _out(name):
    os.makedirs(OUT, exist_ok=True)
    return os.path.join(OUT, name)


def _need(path, package):
    if not os.path.exists(path):
        raise RuntimeError(f"{path} is missing: install {package} (tools/setup.sh lists it)")


def _kernel_root():
    """The unpacked kernel package (its boot/ and lib/modules/), fetched and unpacked
    once into build/artifacts."""
    cache = _out("kernel-deb")
    root = os.path.join(cache, "root")
    if os.path.isdir(os.path.join(root, "boot")):
        return root
    os.makedirs(cache, exist_ok=True)
    # The meta package names the versioned image package it depends on.
    deps = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True,
                          check=True, timeout=60).stdout
    names = [l.split(":", 1)[1].strip() for l in deps.splitlines()
             if l.strip().startswith("Depends:") and "linux-image-" in l]
    if not names:
        raise RuntimeError("linux-image-amd64 names no kernel package")
    debs = [f for f in os.listdir(cache) if f.startswith(names[0]) and f.endswith(".deb")]
    if not debs:
        subprocess.run(["apt-get", "download", names[0]], cwd=cache, check=True, timeout=600)
        debs = [f for f in os.listdir(cache) if f.startswith(names[0]) and f.endswith(".deb")]
    subprocess.run(["dpkg-deb", "-x", os.path.join(cache, debs[0]), root], check=True, timeout=300)
    return root


def kernel():
    """The Debian kernel image with its EFI stub."""
    dest = _out("vmlinuz")
    if os.path.exists(dest):
        return dest
    boot = os.path.join(_kernel_root(), "boot")
    images = [f for f in os.listdir(boot) if f.startswith("vmlinuz-")]
    shutil.copyfile(os.path.join(boot, images[0]), dest)
    return dest


def _cpio_newc(entries):
    """A newc archive of (name, mode, data) entries, directories with data None."""
    out = bytearray()
    ino = 1
    for name, mode, data in entries + [("TRAILER!!!", 0, b"")]:
        body = data or b""
        nlink = 2 if data is None else 1
        fields = [ino, mode, 0, 0, nlink, 0, len(body), 0, 0, 0, 0, len(name) + 1, 0]
        out += b"070701" + b"".join(b"%08x" % v for v in fields)
        out += name.encode() + b"\0"
        out += b"\0" * (-len(out) % 4)
        out += body
        out += b"\0" * (-len(out) % 4)
        ino += 1
    return bytes(out)


def initrd():
    """A gzip'd newc initramfs: busybox and an init that prints the marker and powers off."""
    dest = _out("initrd.img")
    _need(BUSYBOX, "busybox-static")
    with open(BUSYBOX, "rb") as f:
        busybox = f.read()
    entries = [("bin", 0o040755, None), ("dev", 0o040755, None), ("proc", 0o040755, None),
               ("sys", 0o040755, None), ("bin/busybox", 0o100755, busybox),
               ("init", 0o100755, INIT_SCRIPT.encode())]
    with open(dest, "wb") as f:
        f.write(gzip.compress(_cpio_newc(entries), mtime=0))
    return dest


def _module_files():
    """The kernel package's modules by name (dashes and underscores alike)."""
    base = os.path.join(_kernel_root(), "lib", "modules")
    found = {}
    for dirpath, _, files in os.walk(base):
        for f in files:
            if f.endswith(".ko"):
                found[f[:-3].replace("-", "_")] = os.path.join(dirpath, f)
    return found


def _module_depends(path):
    """The module names a module's information section says it needs."""
    with open(path, "rb") as f:
        m = re.search(rb"(?:^|\0)depends=([^\0]*)\0", f.read())
    return [d for d in (m.group(1).decode().split(",") if m else []) if d]


def module_load_order(names):
    """Each named module after everything it depends on, each once: the order insmod
    needs. Names are the kernel's (e100, virtio_net, ...)."""
    files = _module_files()
    order = []

    def visit(name, depth=0):
        key = name.replace("-", "_")
        if key in order:
            return
        if key not in files:
            raise RuntimeError(f"the kernel package has no module {name}")
        if depth > 16:
            raise RuntimeError(f"module dependencies of {name} loop")
        for dep in _module_depends(files[key]):
            visit(dep, depth + 1)
        order.append(key)

    for n in names:
        visit(n)
    return order


def fetch_initrd(modules):
    """A gzip'd newc initramfs for the download benchmark: busybox, the modules named
    (with those they depend on) as lib/modules/NAME.ko, and FETCH_INIT. Boot it with
    fetch.load=m1,m2,... (in module_load_order), fetch.ip=ADDR/PREFIX, fetch.server=IP
    and fetch.url=URL on the kernel command line; it prints FETCH_MARKER and the
    seconds wget took."""
    _need(BUSYBOX, "busybox-static")
    files = _module_files()
    order = module_load_order(modules)
    tag = hashlib.sha256(",".join(order).encode()).hexdigest()[:12]
    dest = _out(f"initrd-fetch-{tag}.img")
    with open(BUSYBOX, "rb") as f:
        busybox = f.read()
    entries = [("bin", 0o040755, None), ("dev", 0o040755, None), ("proc", 0o040755, None),
               ("sys", 0o040755, None), ("lib", 0o040755, None), ("lib/modules", 0o040755, None),
               ("bin/busybox", 0o100755, busybox), ("init", 0o100755, FETCH_INIT.encode())]
    for name in order:
        with open(files[name], "rb") as f:
            entries.append((f"lib/modules/{name}.ko", 0o100644, f.read()))
    with open(dest, "wb") as f:
        f.write(gzip.compress(_cpio_newc(entries), mtime=0))
    return dest


def grub(config):
    """A GRUB EFI image with the networking modules and `config` embedded."""
    _need(os.path.join(GRUB_LIB, "efinet.mod"), "grub-efi-amd64-bin")
    tag = hashlib.sha256(config.encode()).hexdigest()[:12]
    cfg = _out(f"grub-{tag}.cfg")
    dest = _out(f"grub-{tag}.efi")
    with open(cfg, "w") as f:
        f.write(config)
    subprocess.run(["grub-mkimage", "-O", "x86_64-efi", "-d", GRUB_LIB, "-p", "/EFI/BOOT", "-c", cfg,
                    "-o", dest] + GRUB_MODULES, check=True, timeout=120)
    return dest


def grub_config(server):
    """What the GRUB scenarios embed: a marker, the address GRUB took from the cached
    DHCP answer of the PXE Base Code protocol on its device handle (if it took one),
    the address of its own DHCP run, and one file printed as fetched over TFTP and
    HTTP. The embedded configuration runs line by line before normal mode, so it has
    no conditionals."""
    return f"""echo "grub: started"
echo "grub: cached address $net_default_ip"
net_bootp
echo "grub: address $net_efinet0_dhcp_ip"
echo "grub: tftp says"
cat (tftp,{server})/grub-hello.txt
echo "grub: http says"
cat (http,{server})/grub-hello.txt
echo "grub: finished"
"""


GRUB_FILE_TEXT = "contents fetched by grub\n"


def grub_root(root, server):
    """Puts the file GRUB fetches and the GRUB image, as grubx64.efi, into the
    server's root (TFTP and HTTP)."""
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "grub-hello.txt"), "w") as f:
        f.write(GRUB_FILE_TEXT)
    shutil.copyfile(grub(grub_config(server)), os.path.join(root, "grubx64.efi"))


def expect_grub(s, vm, cached):
    """Follows the output of grub_config's script; `cached` says whether GRUB must
    have read an address from the cached DHCP answer."""
    address = r"192\.168\.73\.\d+"
    s.note_match(vm, vm.expect(r"grub: started", 240))
    s.note_match(vm, vm.expect(r"grub: cached address " + (address if cached else ""), 120))
    s.note_match(vm, vm.expect(r"grub: address " + address, 120))
    body = GRUB_FILE_TEXT.strip()
    s.note_match(vm, vm.expect(r"grub: tftp says\s+" + body, 120))
    s.note_match(vm, vm.expect(r"grub: http says\s+" + body, 120))
    s.note_match(vm, vm.expect(r"grub: finished", 30))


SAN_LABEL = "TARNSAN"
SAN_MARK_SIZE = 777


def san_disk(path, loader, files=None, size_kib=4096):
    """A FAT volume (4 MiB unless asked) labelled SAN_LABEL, with `loader` as the
    removable-media boot file EFI/BOOT/BOOTX64.EFI, a file sanmark.txt of SAN_MARK_SIZE
    bytes and any further `files` ({name: bytes})."""
    fat_image(path, SAN_LABEL, {"sanmark.txt": b"m" * SAN_MARK_SIZE, **(files or {})}, size_kib)
    subprocess.run(["mmd", "-i", path, "::/EFI", "::/EFI/BOOT"], check=True, timeout=60)
    subprocess.run(["mcopy", "-i", path, loader, "::/EFI/BOOT/BOOTX64.EFI"], check=True, timeout=60)


def start_tgtd(ns, image, iqn):
    """tgtd on the namespace's server address with one LUN (1) backed by the image."""
    control = str(7300 + os.getpid() % 600)  # its management socket's number, ours alone
    ns._spawn("tgtd", ["tgtd", "-f", "-C", control, "--iscsi", f"portal={ns.server_ip}:3260"])
    ns._wait_listening("tgtd", "tcp", 3260)

    def adm(*args):
        subprocess.run(ns.exec_prefix() + ["tgtadm", "-C", control, "--lld", "iscsi"] + list(args),
                       check=True, stdout=subprocess.DEVNULL, timeout=30)
    adm("--mode", "target", "--op", "new", "--tid", "1", "--targetname", iqn)
    adm("--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", "1", "--backing-store", image)
    adm("--mode", "target", "--op", "bind", "--tid", "1", "--initiator-address", "ALL")


def expect_san_boot(s, vm, root_path):
    """Runs "sanboot root_path" at Tarn's prompt for a san_disk holding the probe: the
    firmware boots the probe from the disk, the probe sees the disk's own files, and
    Tarn unhooks the disk once the probe returns."""
    vm.send(f"sanboot {root_path}\r")
    s.note_match(vm, vm.expect(r"Registered SAN device 0x80\r?\n", 120))
    s.note_match(vm, vm.expect(r"Booting from SAN device 0x80\r?\n", 60))
    s.note_match(vm, vm.expect(r"probe: no load options\r?\n", 300))
    s.note_match(vm, vm.expect(rf"probe: file sanmark\.txt {SAN_MARK_SIZE}\r?\n", 120))
    s.note_match(vm, vm.expect(r"Unregistered SAN device 0x80\r?\n", 300))
    vm.expect(tarnqemu.SHELL_PROMPT, 60)


def san_hook_fetch(s, vm, root_path, name, size, timeout=300):
    """Hooks root_path as SAN device 0x81 at Tarn's prompt, then fetches the file `name`
    of its SAN_LABEL volume with "imgfetch file://..." and sees its size in "imgstat"."""
    vm.send(f"sanhook -d 0x81 {root_path}\r")
    s.note_match(vm, vm.expect(r"Registered SAN device 0x81\r?\n", 120))
    vm.expect(tarnqemu.SHELL_PROMPT, 60)
    vm.run_command(f"imgfetch file://{SAN_LABEL.lower()}/{name}", timeout=timeout)
    vm.send("imgstat\r")
    s.note_match(vm, vm.expect(re.escape(f"{name} : {size} bytes"), 60))
    vm.expect(tarnqemu.SHELL_PROMPT, 60)


def san_unhook(s, vm):
    vm.send("sanunhook -d 0x81\r")
    s.note_match(vm, vm.expect(r"Unregistered SAN device 0x81\r?\n", 60))
    vm.expect(tarnqemu.SHELL_PROMPT, 60)


def fat_image(path, label, files, size_kib=4096):
    """A FAT volume with a label holding `files` ({name: bytes}), made with dosfstools and mtools."""
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["mkfs.fat", "-C", "-n", label, path, str(size_kib)], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    for name, data in files.items():
        src = path + "." + name
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-i", path, src, "::/" + name], check=True, timeout=60)
        os.unlink(src)
    return path


if __name__ == "__main__":
    print(kernel())
    print(initrd())
    sys.exit(0)
