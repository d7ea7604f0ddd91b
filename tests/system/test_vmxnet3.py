#!/usr/bin/env python3
"""Tarn's own vmxnet3 driver (empty option ROM) gets a lease with "dhcp" and downloads
32 MiB over HTTP."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:52"

scenario.main(lambda s: nic_fetch.run(s, "vmxnet3", MAC, "vmxnet3"))
