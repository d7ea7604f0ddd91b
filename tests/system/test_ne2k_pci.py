#!/usr/bin/env python3
"""Tarn's own 8390 driver, behind the legacy NIC wrapper, drives QEMU's PCI NE2000
(empty option ROM), gets a lease with "dhcp" and downloads 32 MiB over HTTP."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:54"

# The PCI id entry names the device: QEMU's card is a Realtek 8029.
scenario.main(lambda s: nic_fetch.run(s, "ne2k_pci", MAC, "rtl8029"))
