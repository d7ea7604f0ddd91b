#!/usr/bin/env python3
"""The boot flow's default road: a DHCP "filename" without a scheme ("probe.efi")
and a next-server make Tarn fetch tftp://<next-server>/probe.efi and start it."""
# timeout: 420
import scenario
from test_efi_probe_autoboot import autoboot_probe

MAC = "52:54:00:73:00:14"


def run(s):
    def served(ns):
        if not ns.wait_log(ns.dnsmasq_log, r"sent .*probe\.efi to 192\.168\.73\.", 10):
            s.fail("dnsmasq never sent probe.efi over TFTP")

    autoboot_probe(s, MAC, served, dhcp_boot="probe.efi")


scenario.main(run)
