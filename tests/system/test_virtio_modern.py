#!/usr/bin/env python3
"""Tarn's own virtio-net driver over the modern PCI layout (disable-legacy=on,
empty option ROM) gets a lease with "dhcp" and downloads 32 MiB over HTTP."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:22"

scenario.main(lambda s: nic_fetch.run(s, "virtio-net-pci,disable-legacy=on", MAC, "virtio-net"))
