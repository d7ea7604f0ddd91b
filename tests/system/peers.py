"""Programs and packages that others wrote and some scenarios use as peers (tshark,
...). A scenario that finds one missing skips with "peer missing: NAME"
(Scenario.need_peer), the form tools/test.sh recognises: it fails a run in which such
a scenario skipped unless TARN_PEERS_OPTIONAL=1 says peers may be missing.

A peer is looked up by its file name in the folders of $TARN_PEER_PATH (separated by
colons) or, where that is unset, in DEFAULT_PATH: Debian's folders for what
tools/setup.sh installs (tests/platform/peers.h looks up the same way). Pointing
TARN_PEER_PATH at an empty folder hides every peer. Run a peer by the path found."""

import os

DEFAULT_PATH = "/usr/bin:/usr/sbin:/usr/lib/python3/dist-packages:/usr/lib/x86_64-linux-gnu/umad2sim"
MISSING = "peer missing: "


def path(name):
    """The peer's full path, or None when it is not found."""
    folders = os.environ.get("TARN_PEER_PATH", DEFAULT_PATH)
    for folder in folders.split(":"):
        if folder and os.path.exists(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return None
