"""Image variants a scenario needs beside the product image: the same tree built
into build/efi-<name> with other cache values (an image without an embedded
script, or one whose script points at a test namespace's server).

    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    fw = variants.fwnic(variants.build("noscript", {"TARN_EMBED_SCRIPT": ""},
                                       targets=("tarn_efi", "tarn_fwnic_efi")))
"""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def build(name, cache, timeout=900, targets=("tarn_efi",)):
    """Configures and builds the variant's targets; returns the path of its tarn.efi."""
    out = os.path.join(REPO, "build", "efi-" + name)
    defs = [f"-D{k}={v}" for k, v in sorted(cache.items())]
    subprocess.run(["cmake", "--preset", "efi", "-B", out] + defs, cwd=REPO, check=True,
                   stdout=subprocess.DEVNULL, timeout=timeout)
    subprocess.run(["cmake", "--build", out, "--target"] + list(targets), cwd=REPO, check=True,
                   stdout=subprocess.DEVNULL, timeout=timeout)
    return os.path.join(out, "tarn.efi")


def fwnic(efi):
    """The image without Tarn's own NIC drivers built beside an image (build it
    with the target "tarn_fwnic_efi")."""
    return os.path.join(os.path.dirname(efi), "tarn-fwnic.efi")


def probe(efi):
    """The probe application built beside an image."""
    return os.path.join(os.path.dirname(efi), "probe.efi")
