#!/usr/bin/env python3
"""Tarn's own 8255x driver drives QEMU's i82801 (8086:2449, empty option ROM), gets
a lease with "dhcp" and downloads 32 MiB over HTTP."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:63"

scenario.main(lambda s: nic_fetch.run(s, "i82801", MAC, "82562em"))
