#!/usr/bin/env python3
"""Tarn's own Realtek driver drives QEMU's rtl8139 (10ec:8139, empty option ROM), gets
a lease with "dhcp" and downloads 32 MiB over HTTP. QEMU's card is an 8139C+: its
command register keeps the descriptor-mode bits, so the driver runs the descriptor
ring, which sends each frame as long as it is (the ring-buffer model pads to 60 bytes):
frames shorter than 60 bytes on the wire prove which model ran."""
# timeout: 900
import scenario
import nic_fetch

MAC = "52:54:00:73:00:64"
RING_BUFFER_MIN = 60  # what the ring-buffer model pads a frame to


def descriptor_model(s, lengths):
    short = [n for n in lengths if n < RING_BUFFER_MIN]
    print(f"{s.name}: {len(lengths)} frames sent, {len(short)} under {RING_BUFFER_MIN} bytes"
          f" (shortest {min(lengths, default=0)})")
    if not short:
        s.fail(f"no frame under {RING_BUFFER_MIN} bytes: the ring-buffer model ran, not the descriptor ring")


scenario.main(lambda s: nic_fetch.run(s, "rtl8139", MAC, "rtl8139", wire=descriptor_model))
