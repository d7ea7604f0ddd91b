#!/usr/bin/env python3
"""Tarn's own "ne" driver finds QEMU's ISA NE2000 at 0x300 on the q35 machine's LPC
bus, gets a lease with "dhcp" and downloads 32 MiB over HTTP."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:55"

scenario.main(lambda s: nic_fetch.run(s, "ne2k_isa,iobase=0x300,irq=9", MAC, "ne"))
