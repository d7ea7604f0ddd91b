#!/usr/bin/env python3
"""Tarn's own Intel gigabit driver on QEMU's "e1000e" (82574l, empty option ROM) gets a
lease with "dhcp" and downloads 32 MiB over HTTP."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:55"

scenario.main(lambda s: nic_fetch.run(s, "e1000e", MAC, "82574l"))
