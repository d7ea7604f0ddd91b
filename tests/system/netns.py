#!/usr/bin/env python3
"""A private network for system and wire tests.

One network namespace per test, holding tap devices with the server side's
address on them and dnsmasq (DHCP, TFTP) and lighttpd (HTTP) listening
there. Whatever talks to the network runs inside the namespace too:

  * system tests run QEMU with `ip netns exec NS`, and QEMU opens the tap;
  * wire tests run the host-build test program the same way, and it opens
    the tap itself (/dev/net/tun, IFF_TAP | IFF_NO_PI, the tap's name).

So nothing the tests send can leave the namespace. Tap i gets the subnet
192.168.(73+i).0/24 with the server at .1, a free address for a static client
at .2 and the DHCP range .100-.199.

Library use:

    with Netns(tftp_root=d, www_root=d) as ns:
        subprocess.run(ns.exec_prefix() + ["prog"], env=ns.env())

Command line (wire tier, or by hand):

    netns.py run [--tftp DIR] [--www DIR] [--dhcp-boot FILE] ... -- CMD ARGS
    netns.py cleanup        # remove namespaces left by killed runs

`run` starts the servers, runs CMD inside the namespace with TARN_NETNS,
TARN_TAP, TARN_SERVER_IP, TARN_CLIENT_IP, TARN_PREFIX set, tears everything
down and exits with CMD's status.
"""

import argparse
import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

NAME_RE = re.compile(r"^tarn-(\d+)-(\d+)$")
SUBNET_BASE = 73
PREFIX = 24

_counter = 0
_live = []


def _ip(*args, check=True, ns=None):
    cmd = ["ip"] + (["netns", "exec", ns, "ip"] if ns else []) + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r


def die_with_parent(cmd):
    """Wraps cmd so the kernel kills it when we die, even by SIGKILL, which
    no `with` block or trap survives."""
    return ["setpriv", "--pdeathsig", "KILL", "--"] + list(cmd)


def _pid_alive(pid):
    # A zombie has ended; only its parent's wait is missing.
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state not in ("Z", "X")


def _kill_pid(pid, grace=3.0):
    """Ends one process we started, by its id: TERM, then KILL."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        if not _pid_alive(pid):
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _ns_pids(name):
    r = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True, timeout=30)
    return [int(p) for p in r.stdout.split() if p.isdigit()]


def _delete_ns(name):
    # Processes keep a namespace's devices alive after `ip netns del`, so
    # everything still running in it goes first. Only our own namespaces
    # (named after their creator) ever get here.
    for pid in _ns_pids(name):
        if pid != os.getpid():
            _kill_pid(pid)
    _ip("netns", "del", name, check=False)


def cleanup_stale():
    """Removes namespaces whose creating process no longer exists."""
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30)
    removed = []
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = NAME_RE.match(name)
        if m and not _pid_alive(int(m.group(1))):
            _delete_ns(name)
            removed.append(name)
    return removed


def exit_on_signals():
    """Turns SIGTERM/SIGHUP into SystemExit so that `with` blocks tear down."""

    def handler(signum, _frame):
        raise SystemExit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(s) in (signal.SIG_DFL, None):
            signal.signal(s, handler)


@atexit.register
def _stop_all():
    for ns in list(_live):
        ns.stop()


class Tap:
    def __init__(self, index):
        net = SUBNET_BASE + index
        self.name = f"tap{index}"
        self.subnet = f"192.168.{net}.0/{PREFIX}"
        self.server_ip = f"192.168.{net}.1"
        self.client_ip = f"192.168.{net}.2"
        self.range = (f"192.168.{net}.100", f"192.168.{net}.199")


class Netns:
    """A namespace with taps and servers; stop() (or leaving `with`) undoes all.

    tftp_root      folder served by TFTP (None: no TFTP)
    www_root       folder served by HTTP on port 80 (None: no web server)
    dhcp           run a DHCP server on every tap
    dhcp_boot      boot file name handed out by DHCP
    next_server    next-server address handed out with it
    dhcp_options   extra dnsmasq --dhcp-option values, e.g. "tag:x,60,Text"
    dnsmasq_args   further raw dnsmasq arguments (tags, ProxyDHCP, ...)
    lighttpd_conf  extra lighttpd configuration lines
    dns            let dnsmasq answer DNS on port 53 as well
    ipv6           leave IPv6 on the taps (False: the kernel's router solicitations
                   and listener reports stay off them, so what the taps carry
                   towards the guest is the servers' own traffic)

    stop() keeps each tap's frame counters in `frames` ({tap: (from guest, to
    guest)}), read just before the namespace goes.
    """

    def __init__(self, *, taps=1, tftp_root=None, www_root=None, dhcp=True, dhcp_boot=None,
                 next_server=None, dhcp_options=(), dnsmasq_args=(), lighttpd_conf="",
                 dns=False, ipv6=True, workdir=None):
        global _counter
        _counter += 1
        self.name = f"tarn-{os.getpid()}-{_counter}"
        self.taps = [Tap(i) for i in range(taps)]
        self.tftp_root = tftp_root
        self.www_root = www_root
        self.dhcp = dhcp
        self.dhcp_boot = dhcp_boot
        self.next_server = next_server
        self.dhcp_options = list(dhcp_options)
        self.dnsmasq_args = list(dnsmasq_args)
        self.lighttpd_conf = lighttpd_conf
        self.dns = dns
        self.ipv6 = ipv6
        self.frames = {}
        self.workdir = workdir
        self._own_workdir = workdir is None
        self._procs = {}
        self._created = False

    # -- paths -------------------------------------------------------------
    def path(self, name):
        return os.path.join(self.workdir, name)

    @property
    def dnsmasq_log(self):
        return self.path("dnsmasq.log")

    @property
    def http_access_log(self):
        return self.path("lighttpd-access.log")

    @property
    def http_error_log(self):
        return self.path("lighttpd-error.log")

    @property
    def server_ip(self):
        return self.taps[0].server_ip

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.name]

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        t = self.taps[0]
        env.update(TARN_NETNS=self.name, TARN_TAP=t.name, TARN_SERVER_IP=t.server_ip,
                   TARN_CLIENT_IP=t.client_ip, TARN_PREFIX=str(PREFIX),
                   TARN_TAPS=" ".join(x.name for x in self.taps))
        return env

    def read_log(self, path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, path, regex, timeout):
        """Waits until the log at path matches regex; returns the match or None."""
        rx = re.compile(regex, re.MULTILINE)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.read_log(path))
            if m or time.monotonic() >= deadline:
                return m
            time.sleep(0.1)

    def tap_frames(self, tap):
        """(frames the guest sent, frames sent to the guest) on one tap so far."""
        counts = []
        for name in ("rx_packets", "tx_packets"):
            r = subprocess.run(self.exec_prefix() + ["cat", f"/sys/class/net/{tap}/statistics/{name}"],
                               capture_output=True, text=True, timeout=30)
            counts.append(int(r.stdout) if r.returncode == 0 and r.stdout.strip().isdigit() else 0)
        return tuple(counts)

    def server_alive(self, name):
        p = self._procs.get(name)
        return p is not None and p.poll() is None

    # -- life --------------------------------------------------------------
    def start(self):
        cleanup_stale()
        if self._own_workdir:
            self.workdir = tempfile.mkdtemp(prefix=self.name + ".")
        os.makedirs(self.workdir, exist_ok=True)
        _live.append(self)
        try:
            _ip("netns", "add", self.name)
            self._created = True
            _ip("link", "set", "lo", "up", ns=self.name)
            for t in self.taps:
                _ip("tuntap", "add", "dev", t.name, "mode", "tap", ns=self.name)
                if not self.ipv6:
                    subprocess.run(self.exec_prefix() + ["sysctl", "-qw", f"net.ipv6.conf.{t.name}.disable_ipv6=1"],
                                   check=True, timeout=30)
                _ip("addr", "add", f"{t.server_ip}/{PREFIX}", "dev", t.name, ns=self.name)
                _ip("link", "set", t.name, "up", ns=self.name)
            if self.dhcp or self.tftp_root or self.dns:
                self._start_dnsmasq()
            if self.www_root:
                self._start_lighttpd()
        except BaseException:
            self.stop(keep_workdir=True)
            raise
        return self

    def _spawn(self, name, cmd):
        out = open(self.path(name + ".out"), "wb")
        try:
            p = subprocess.Popen(die_with_parent(self.exec_prefix() + cmd), stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            out.close()
        self._procs[name] = p
        return p

    def _wait_listening(self, name, proto, port, timeout=10.0):
        flag = "-lnu" if proto == "udp" else "-lnt"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.server_alive(name):
                break
            r = subprocess.run(self.exec_prefix() + ["ss", "-H", flag, f"sport = :{port}"],
                               capture_output=True, text=True, timeout=10)
            if r.stdout.strip():
                return
            time.sleep(0.05)
        detail = self.read_log(self.path(name + ".out"))[-2000:]
        raise RuntimeError(f"{name} is not listening on {proto} port {port}: {detail}")

    def _start_dnsmasq(self):
        cmd = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
               "--no-hosts", "--bind-interfaces", "--except-interface=lo",
               "--user=root", "--group=root",
               f"--pid-file={self.path('dnsmasq.pid')}",
               f"--log-facility={self.dnsmasq_log}",
               f"--dhcp-leasefile={self.path('dnsmasq.leases')}",
               "--port=53" if self.dns else "--port=0"]
        if self.dns:
            cmd.append("--log-queries")
        for t in self.taps:
            cmd.append(f"--interface={t.name}")
            if self.dhcp:
                cmd.append(f"--dhcp-range={t.range[0]},{t.range[1]},255.255.255.0,1h")
        if self.dhcp:
            cmd += ["--log-dhcp", "--dhcp-authoritative"]
        if self.tftp_root:
            cmd += ["--enable-tftp", f"--tftp-root={os.path.abspath(self.tftp_root)}"]
        if self.dhcp_boot:
            cmd.append(f"--dhcp-boot={self.dhcp_boot},,{self.next_server or self.server_ip}")
        cmd += [f"--dhcp-option={o}" for o in self.dhcp_options]
        cmd += self.dnsmasq_args
        self._spawn("dnsmasq", cmd)
        if self.dhcp:
            self._wait_listening("dnsmasq", "udp", 67)
        if self.tftp_root:
            self._wait_listening("dnsmasq", "udp", 69)
        if self.dns:
            self._wait_listening("dnsmasq", "udp", 53)

    def _start_lighttpd(self):
        conf = self.path("lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f'''server.document-root = "{os.path.abspath(self.www_root)}"
server.port = 80
server.pid-file = "{self.path('lighttpd.pid')}"
server.errorlog = "{self.http_error_log}"
server.modules += ( "mod_accesslog" )
accesslog.filename = "{self.http_access_log}"
mimetype.assign = ( "" => "application/octet-stream" )
{self.lighttpd_conf}
''')
        self._spawn("lighttpd", ["lighttpd", "-D", "-f", conf])
        self._wait_listening("lighttpd", "tcp", 80)

    def stop(self, keep_workdir=False):
        for name, p in list(self._procs.items()):
            if p.poll() is None:
                _kill_pid(p.pid)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self._procs.clear()
        if self._created:
            self.frames = {t.name: self.tap_frames(t.name) for t in self.taps}
            _delete_ns(self.name)
            self._created = False
        if self in _live:
            _live.remove(self)
        if self._own_workdir and self.workdir and not keep_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        # A failed test keeps its logs for whoever reads the report.
        keep = exc_type is not None or bool(os.environ.get("TARN_KEEP"))
        if keep and self._own_workdir and self.workdir:
            print(f"netns: logs kept in {self.workdir}", file=sys.stderr)
        self.stop(keep_workdir=keep)
        return False


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    run = sub.add_parser("run", help="run a command inside a fresh namespace with servers")
    run.add_argument("--taps", type=int, default=1)
    run.add_argument("--tftp", metavar="DIR")
    run.add_argument("--www", metavar="DIR")
    run.add_argument("--no-dhcp", action="store_true")
    run.add_argument("--dns", action="store_true")
    run.add_argument("--dhcp-boot", metavar="FILE")
    run.add_argument("--next-server", metavar="IP")
    run.add_argument("--dhcp-option", action="append", default=[], metavar="OPT")
    run.add_argument("--dnsmasq-arg", action="append", default=[], metavar="ARG")
    run.add_argument("--lighttpd-conf", metavar="FILE", help="extra lighttpd configuration")
    run.add_argument("--timeout", type=float, default=600.0, help="seconds before CMD is killed")
    run.add_argument("command", nargs=argparse.REMAINDER)
    sub.add_parser("cleanup", help="remove namespaces left by runs that were killed")
    a = ap.parse_args(argv)
    exit_on_signals()

    if a.cmd == "cleanup":
        for name in cleanup_stale():
            print(f"removed {name}")
        return 0

    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not command:
        ap.error("run needs a command after --")
    extra = ""
    if a.lighttpd_conf:
        with open(a.lighttpd_conf) as f:
            extra = f.read()
    with Netns(taps=a.taps, tftp_root=a.tftp, www_root=a.www, dhcp=not a.no_dhcp, dns=a.dns,
               dhcp_boot=a.dhcp_boot, next_server=a.next_server, dhcp_options=a.dhcp_option,
               dnsmasq_args=a.dnsmasq_arg, lighttpd_conf=extra) as ns:
        p = subprocess.Popen(die_with_parent(ns.exec_prefix() + command), env=ns.env())
        try:
            return p.wait(timeout=a.timeout)
        except subprocess.TimeoutExpired:
            print(f"netns: command timed out after {a.timeout:.0f} s", file=sys.stderr)
            return 124
        finally:
            if p.poll() is None:
                _kill_pid(p.pid)
                p.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
