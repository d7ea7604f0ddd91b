#!/usr/bin/env python3
"""Faults of our own placing: applies each one-fault diff of a folder, alone, to a clean
copy of the tree, rebuilds the unit tests, runs them and says which faults no test caught.

    tools/mutants.py [-d DIR] [-j JOBS] [-t SHARDS] [--timeout S] [--no-fail] [--list] [NAME...]

DIR (default tests/mutants) holds one `<area>_<part>_<what>.diff` per fault: a unified
diff against the tree that `git apply` takes, its first line a description of what the
fault does. NAME picks faults: a glob on the file name without `.diff`, or a prefix
(`net_tftp`, `wlan`). The copy is a git worktree of HEAD in build/mutants/tree with its
own host build (build/mutants/tree/build/host, the host preset: sanitizers on), kept
between runs, so a fault costs an incremental rebuild; the tree it is run from is only
read. The faults are taken from DIR as it is; the tree measured is HEAD, so commit the
tests first.

For each fault the tests of the files it touches run first, then the rest of tarn_unit,
in SHARDS parallel parts, stopping at the first failure. A run that outlasts --timeout
counts as caught, and says so. One line per fault, then "caught N of M" for each area (the
name's first word) and the faults no test caught. Exit status 1 if any fault was not
caught, did not apply or did not build (0 with --no-fail), 2 if the tool cannot run.
"""
import argparse
import fcntl
import fnmatch
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SCRATCH = ROOT / "build" / "mutants"
TREE = SCRATCH / "tree"
BUILD = TREE / "build" / "host"
LOGS = SCRATCH / "logs"

CAUGHT, TIMED_OUT, NOT_CAUGHT, NO_APPLY, NO_BUILD = "caught", "caught (time-out)", "NOT CAUGHT", "no apply", "no build"


def git(*args, cwd=TREE, check=True):
    return subprocess.run(["git", *args], cwd=cwd, check=check, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


class Fault:
    def __init__(self, path):
        self.path = path
        self.name = path.stem
        self.area = self.name.split("_", 1)[0]
        text = path.read_text()
        first = text.splitlines()[0] if text else ""
        self.description = "" if first.startswith(("diff --git", "--- ")) else first.strip()
        # The files the diff changes, from its "+++ b/PATH" lines.
        self.files = re.findall(r"^\+\+\+ b/(\S+)", text, re.M)


def pick_faults(folder, names):
    faults = [Fault(p) for p in sorted(folder.glob("*.diff"))]
    if not names:
        return faults
    chosen = []
    for fault in faults:
        for pattern in names:
            glob = any(c in pattern for c in "*?[")
            if (glob and fnmatch.fnmatchcase(fault.name, pattern)) or \
                    (not glob and (fault.name == pattern or fault.name.startswith(pattern + "_"))):
                chosen.append(fault)
                break
    return chosen


# ---- the scratch copy --------------------------------------------------------------------

def prepare_tree(sha):
    SCRATCH.mkdir(parents=True, exist_ok=True)
    if not (TREE / ".git").exists():
        # --force takes over a registration whose folder was removed with build/.
        git("worktree", "add", "--force", "--detach", str(TREE), sha, cwd=ROOT)
    reset_tree(sha)


def reset_tree(sha):
    # Only what differs is rewritten, so the build after stays incremental.
    git("checkout", "-q", "--detach", "--force", sha)
    git("reset", "-q", "--hard", sha)
    git("clean", "-q", "-fd")


def configure():
    if (BUILD / "build.ninja").exists():
        return True
    r = subprocess.run(["cmake", "--preset", "host"], cwd=TREE, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        sys.stderr.write(r.stdout)
    return r.returncode == 0


def build(jobs, log):
    with open(log, "w") as out:
        r = subprocess.run(["cmake", "--build", str(BUILD), "-j", str(jobs), "--target", "tarn_unit"],
                           cwd=TREE, stdout=out, stderr=subprocess.STDOUT)
    return r.returncode == 0


# ---- choosing the tests to try first -----------------------------------------------------

SUITE_RE = re.compile(r"^\s*(?:TEST|TEST_F|TYPED_TEST)\(\s*(\w+)\s*,", re.M)
PARAM_RE = re.compile(r"^\s*TEST_P\(\s*(\w+)\s*,", re.M)
INSTANTIATE_RE = re.compile(r"INSTANTIATE_(?:TEST_SUITE|TYPED_TEST_SUITE)_P\(\s*(\w+)\s*,\s*(\w+)", re.M)


def area_tests(files):
    """gtest patterns of the tests nearest the changed files: the test files named after
    them or including their header, else those of the mirrored folder."""
    unit = TREE / "tests" / "unit"
    all_tests = sorted(unit.rglob("*.cpp"))
    chosen = set()
    for rel in files:
        src = Path(rel)
        stem = src.stem
        header = str(src.with_suffix(".h"))
        named = [t for t in all_tests if stem in t.stem]
        including = [t for t in all_tests if f'#include "{header}"' in t.read_text(errors="replace")]
        found = set(named) | set(including)
        if not found:
            folder = unit / src.parent
            while not folder.is_dir() and folder != unit:
                folder = folder.parent
            if folder != unit:
                found = set(folder.rglob("*.cpp"))
        chosen |= found
    patterns = set()
    for t in chosen:
        text = t.read_text(errors="replace")
        patterns |= {f"{s}.*" for s in SUITE_RE.findall(text)}
        patterns |= {f"*/{s}.*" for s in PARAM_RE.findall(text)}
        patterns |= {f"{prefix}/{suite}.*" for prefix, suite in INSTANTIATE_RE.findall(text)}
    return sorted(patterns)


# ---- running the tests -------------------------------------------------------------------

FAILED_RE = re.compile(r"^\[  FAILED  \] (\S+)", re.M)
RUNNING_RE = re.compile(r"^\[ RUN      \] (\S+)", re.M)
SANITIZER_RE = re.compile(r"(ERROR: AddressSanitizer: [\w-]+|runtime error: [^\n]{0,60}|ERROR: LeakSanitizer)")


def run_shards(gtest_filter, shards, deadline, logdir, tag):
    """Runs tarn_unit over `gtest_filter` in `shards` parts at once. Returns (ok, what):
    what names the first failing test, or "time-out"."""
    procs = []
    for i in range(shards):
        log = open(logdir / f"{tag}.{i}.log", "w")
        env = dict(os.environ, GTEST_TOTAL_SHARDS=str(shards), GTEST_SHARD_INDEX=str(i))
        p = subprocess.Popen([str(BUILD / "tarn_unit"), f"--gtest_filter={gtest_filter}", "--gtest_fail_fast",
                              "--gtest_brief=0"], cwd=BUILD, env=env, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
        procs.append((p, log, logdir / f"{tag}.{i}.log"))
    failed = None
    try:
        while procs and failed is None:
            for entry in list(procs):
                p, log, path = entry
                if p.poll() is None:
                    continue
                procs.remove(entry)
                log.close()
                if p.returncode != 0:
                    failed = first_failure(path.read_text(errors="replace"), p.returncode)
                    break
            else:
                if time.monotonic() > deadline:
                    running = [running_test(path) for _, _, path in procs]
                    failed = "time-out in " + ", ".join(r for r in running if r)
                    break
                time.sleep(0.1)
    finally:
        for p, log, _ in procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
            log.close()
    return failed is None, failed


def running_test(path):
    found = RUNNING_RE.findall(path.read_text(errors="replace"))
    return found[-1] if found else ""


def first_failure(text, returncode):
    failed = FAILED_RE.findall(text)
    sanitizer = SANITIZER_RE.search(text)
    if failed:
        return failed[0].rstrip(",") + (f" ({sanitizer.group(1)})" if sanitizer else "")
    running = RUNNING_RE.findall(text)
    what = sanitizer.group(1) if sanitizer else f"exit status {returncode}"
    return f"{running[-1]} ({what})" if running else what


def test_fault(fault, shards, timeout, logdir):
    deadline = time.monotonic() + timeout
    first = area_tests(fault.files)
    if first:
        ok, what = run_shards(":".join(first), shards, deadline, logdir, "area")
        if not ok:
            return (TIMED_OUT if what.startswith("time-out") else CAUGHT), what
    rest = "*" + ("-" + ":".join(first) if first else "")
    ok, what = run_shards(rest, shards, deadline, logdir, "rest")
    if ok:
        return NOT_CAUGHT, ""
    return (TIMED_OUT if what.startswith("time-out") else CAUGHT), what


# ---- the run -----------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("names", nargs="*", metavar="NAME", help="faults to run (glob or prefix); default every one")
    ap.add_argument("-d", "--dir", default=str(ROOT / "tests" / "mutants"), help="folder of the fault diffs")
    ap.add_argument("-j", "--jobs", type=int, default=6, help="build jobs (default 6)")
    ap.add_argument("-t", "--test-jobs", type=int, default=8, help="test shards run at once (default 8)")
    ap.add_argument("--timeout", type=int, default=120, help="seconds of tests per fault (default 120)")
    ap.add_argument("--no-fail", action="store_true", help="exit 0 even if a fault was not caught")
    ap.add_argument("--list", action="store_true", help="list the faults chosen and stop")
    args = ap.parse_args()

    folder = Path(args.dir).resolve()
    faults = pick_faults(folder, args.names)
    if not faults:
        print(f"mutants: no faults in {folder}" + (f" matching {' '.join(args.names)}" if args.names else ""))
        return 2
    width = max(len(f.name) for f in faults)
    if args.list:
        for f in faults:
            print(f"{f.name:<{width}}  {f.description}")
        return 0

    SCRATCH.mkdir(parents=True, exist_ok=True)
    lock = open(SCRATCH / "lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("mutants: another run holds build/mutants")
        return 2

    sha = git("rev-parse", "HEAD", cwd=ROOT).stdout.strip()
    print(f"mutants: {len(faults)} faults from {folder} against {sha[:12]} in {TREE.relative_to(ROOT)}")
    prepare_tree(sha)
    if not configure():
        return 2
    LOGS.mkdir(parents=True, exist_ok=True)
    base_logs = LOGS / "_baseline"
    base_logs.mkdir(exist_ok=True)
    if not build(args.jobs, base_logs / "build.log"):
        print(f"mutants: the clean tree does not build (see {base_logs / 'build.log'})")
        return 2
    ok, what = run_shards("*", args.test_jobs, time.monotonic() + args.timeout, base_logs, "all")
    if not ok:
        print(f"mutants: the clean tree fails its unit tests: {what} (see {base_logs})")
        return 2

    results = []
    start = time.monotonic()
    try:
        for fault in faults:
            t0 = time.monotonic()
            logdir = LOGS / fault.name
            logdir.mkdir(exist_ok=True)
            for old in logdir.glob("*.log"):
                old.unlink()
            what = ""
            if git("apply", "--check", str(fault.path), check=False).returncode != 0:
                verdict = NO_APPLY
            else:
                git("apply", str(fault.path))
                if not build(args.jobs, logdir / "build.log"):
                    verdict, what = NO_BUILD, str(logdir / "build.log")
                else:
                    verdict, what = test_fault(fault, args.test_jobs, args.timeout, logdir)
            reset_tree(sha)
            results.append((fault, verdict, what))
            detail = what if verdict != NOT_CAUGHT else fault.description
            print(f"{verdict:<17} {fault.name:<{width}}  {time.monotonic() - t0:5.0f} s  {detail}", flush=True)
    except KeyboardInterrupt:
        reset_tree(sha)
        print("mutants: interrupted")
    # The copy is left as HEAD built, ready for the next run.
    build(args.jobs, base_logs / "build.log")

    print(f"\nmutants: {len(results)} faults in {time.monotonic() - start:.0f} s")
    areas = {}
    for fault, verdict, _ in results:
        placed, caught = areas.get(fault.area, (0, 0))
        areas[fault.area] = (placed + 1, caught + (verdict in (CAUGHT, TIMED_OUT)))
    for area in sorted(areas):
        placed, caught = areas[area]
        print(f"  {area:<8} caught {caught} of {placed}")
    placed = sum(p for p, _ in areas.values())
    caught = sum(c for _, c in areas.values())
    print(f"  {'all':<8} caught {caught} of {placed}")
    missed = [(f, v) for f, v, _ in results if v not in (CAUGHT, TIMED_OUT)]
    if missed:
        print("\nnot caught:")
        for fault, verdict in missed:
            print(f"  {fault.name:<{width}}  {'' if verdict == NOT_CAUGHT else '(' + verdict + ') '}{fault.description}")
    return 1 if missed and not args.no_fail else 0


if __name__ == "__main__":
    sys.exit(main())
