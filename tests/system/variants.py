"""Image variants a scenario needs beside the product image: the same tree built
into build/efi-<name> with other cache values (an image without an embedded
script, or one whose script points at a test namespace's server), with the very
commands the README's Build section gives a user.

    efi = variants.build("noscript", {"TARN_EMBED_SCRIPT": ""})
    fw = variants.fwnic(variants.build("noscript", {"TARN_EMBED_SCRIPT": ""}))
"""

import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
README = os.path.join(REPO, "README.md")


def commands(name, cache):
    """The configure and build commands of a variant (argument lists), as the README
    spells them."""
    out = f"build/efi-{name}"
    defs = [f"-D{k}={v}" for k, v in sorted(cache.items())]
    return [["cmake", "--preset", "efi", "-B", out] + defs, ["cmake", "--build", out]]


def _readme_forms():
    """The README's variant command lines, with the folder name and values as wildcards."""
    with open(README, encoding="utf-8") as f:
        lines = [l.strip() for l in f if l.startswith("    cmake ")]
    forms = []
    for line in lines:
        pattern = re.escape(line)
        pattern = re.sub(r"build/efi\\-[A-Za-z0-9_]+", r"build/efi-[A-Za-z0-9_]+", pattern)
        pattern = re.sub(r"(-D[A-Z0-9_]+=)\S*", r"\1\\S*", pattern)
        forms.append(re.compile(pattern))
    return forms


def build(name, cache, timeout=900):
    """Configures and builds the variant; returns the path of its tarn.efi."""
    forms = _readme_forms()
    for argv in commands(name, cache):
        line = " ".join(argv)
        if not any(f.fullmatch(line) for f in forms):
            raise RuntimeError(f"variants: {line!r} is not spelled as in the README's Build section")
        subprocess.run(argv, cwd=REPO, check=True, stdout=subprocess.DEVNULL, timeout=timeout)
    return os.path.join(REPO, "build", "efi-" + name, "tarn.efi")


def fwnic(efi):
    """The image without Tarn's own NIC drivers, built beside every variant's tarn.efi."""
    return os.path.join(os.path.dirname(efi), "tarn-fwnic.efi")


def probe(efi):
    """The probe application built beside an image."""
    return os.path.join(os.path.dirname(efi), "probe.efi")
