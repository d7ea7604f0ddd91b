#!/usr/bin/env python3
"""Tarn's own Realtek driver drives QEMU's rtl8139 (10ec:8139, ring-buffer model, empty option ROM), gets
a lease with "dhcp" and downloads 32 MiB over HTTP."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:64"

scenario.main(lambda s: nic_fetch.run(s, "rtl8139", MAC, "rtl8139"))
