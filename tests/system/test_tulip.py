#!/usr/bin/env python3
"""Tarn's own DEC Tulip driver, behind the legacy NIC wrapper, drives QEMU's 21143
(empty option ROM), gets a lease with "dhcp" and downloads 32 MiB over HTTP."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:53"

scenario.main(lambda s: nic_fetch.run(s, "tulip", MAC, "ds21142"))
