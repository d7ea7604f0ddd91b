#!/usr/bin/env python3
"""Tarn's own 8255x driver drives QEMU's i82559er (8086:1209, empty option ROM), gets
a lease with "dhcp" and downloads 32 MiB over HTTP."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:62"

scenario.main(lambda s: nic_fetch.run(s, "i82559er", MAC, "82559er"))
