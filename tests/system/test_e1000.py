#!/usr/bin/env python3
"""Tarn's own Intel gigabit driver on QEMU's "e1000" (82540em, empty option ROM) gets a
lease with "dhcp" and downloads 32 MiB over HTTP."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:54"

scenario.main(lambda s: nic_fetch.run(s, "e1000", MAC, "82540em"))
