#!/usr/bin/env python3
"""Rollback's first episodes over a lossy link: the stalls of a windowed match's opening.

Runs the windowed rollback match of the netplay end-to-end test (two machines on 127.0.0.1 under
its own Xvfb, 10 % loss, 40 ms latency, 20 ms jitter) RUNS times over its first TICKS ticks, each
run with a loss pattern of its own (seeds SEED, SEED + 2, ...), keeps both machines' output, and
reads every stall each machine told ("corvael: netplay stall N ms before sim=T"). It prints one
line a run and a summary: the stalls over LIMIT ms at or before tick EARLY, the run and machine of
each, and the longest.

    bench/rollback_first_ticks.py BUILD_DIR [--runs 20] [--ticks 512] [--early 128] [--limit 250]
                                  [--seed 2718] [--keep FOLDER]

The exit status is 0 when no stall over LIMIT ms came at or before tick EARLY, else 1 (2 when a
run failed). The matches run one after another: each takes the whole machine's attention for
about its ticks' worth of frames, so run it on a quiet machine.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

STALL = re.compile(r"corvael: netplay stall (\d+) ms before sim=(\d+)")
TEST = "RollbackMatch.AWindowedMatchAtTenPercentLossKeepsItsCheckpointsWithoutAFreeze"


def run_once(binary, build, ticks, seed, keep):
    env = dict(os.environ)
    env.update({
        "CORVAEL_ROLLBACK_LOSSY_TICKS": str(ticks),
        "CORVAEL_ROLLBACK_LOSSY_SEED": str(seed),
        "CORVAEL_NETPLAY_SOAK_LOG": keep,
        "LSAN_OPTIONS": "detect_leaks=0",
        "DEMO_BOOT_ROM": os.path.join(build, "bios", "corvael-boot.bin"),
        "DEMO_DISC_CUE": os.path.join(build, "disc", "corvael-demo.cue"),
        "FMV_DISC_CUE": os.path.join(build, "disc", "corvael-fmv.cue"),
    })
    done = subprocess.run([binary, "--gtest_filter=" + TEST], cwd=os.path.dirname(binary), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    stalls = []
    for machine in (0, 1):
        path = os.path.join(keep, "lossy-windowed-%d.log" % machine)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        stalls += [(machine, int(ms), int(sim)) for ms, sim in STALL.findall(text)]
    return done.returncode, done.stdout, stalls


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--ticks", type=int, default=512)
    p.add_argument("--early", type=int, default=128)
    p.add_argument("--limit", type=int, default=250)
    p.add_argument("--seed", type=int, default=2718)
    p.add_argument("--keep", default="")
    a = p.parse_args()
    if a.ticks < 512:
        sys.exit("the test's length switch takes 512 ticks or more")
    binary = os.path.join(os.path.abspath(a.build), "tests", "netplay", "test_netplay_e2e")
    if not os.access(binary, os.X_OK):
        sys.exit("no test_netplay_e2e in %s (build it first)" % a.build)
    keep_root = a.keep or tempfile.mkdtemp(prefix="rb-first-ticks-")
    early, failed = [], 0
    longest = 0
    for n in range(a.runs):
        seed = a.seed + 2 * n  # (the second machine takes seed + 1)
        keep = os.path.join(keep_root, "run-%02d" % n)
        os.makedirs(keep, exist_ok=True)
        status, out, stalls = run_once(binary, os.path.abspath(a.build), a.ticks, seed, keep)
        if status != 0:
            failed += 1
        mine = [s for s in stalls if s[2] <= a.early and s[1] > a.limit]
        early += [(n, seed) + s for s in mine]
        longest = max([longest] + [s[1] for s in stalls if s[2] <= a.early])
        worst = max((s[1] for s in stalls), default=0)
        print("run %2d seed %d: test %s, %d stalls told, %d over %d ms by tick %d, longest %d ms" %
              (n, seed, "passed" if status == 0 else "FAILED (status %d)" % status, len(stalls), len(mine),
               a.limit, a.early, worst), flush=True)
    print("%d runs of %d ticks (logs in %s): %d stalls over %d ms at or before tick %d, longest there %d ms; "
          "%d runs failed" % (a.runs, a.ticks, keep_root, len(early), a.limit, a.early, longest, failed))
    for n, seed, machine, ms, sim in early:
        print("  run %d (seed %d) machine %d: %d ms before sim=%d" % (n, seed, machine, ms, sim))
    sys.exit(2 if failed else 1 if early else 0)


if __name__ == "__main__":
    main()
