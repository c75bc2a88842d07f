#!/usr/bin/env python3
"""Rollback's first episodes over a lossy link: the stalls of a windowed match's opening.

Runs the windowed rollback match of the netplay end-to-end test (two machines on 127.0.0.1 under
its own Xvfb) RUNS times over its first TICKS ticks, each run with a loss pattern of its own
(seeds SEED, SEED + 2, ...), keeps both machines' output, and reads, per machine:

  - the meter's stalls ("corvael: netplay stall N ms before sim=T"), over LIMIT ms at or before
    tick EARLY;
  - the screen's own measure, from the present path's stamps ("corvael: netplay picture sim=T
    ms=M", from the boot digests' agreement on): the longest time with no new picture (one of a
    tick past the last one shown), and the pictures of an earlier tick shown after a later one;
  - whether every checkpoint (every 64th tick's RAM, VRAM and sound RAM sums) agrees.

    bench/rollback_first_ticks.py BUILD_DIR [--runs 20] [--ticks 512] [--early 128] [--limit 250]
        [--seed 2718] [--keep FOLDER] [--room-rtt MS | --delay D [--prediction P]]
        [--loss 10] [--latency 40] [--jitter 20] [--base OTHER_BUILD_DIR]

--room-rtt takes the delay and prediction a room's lobby bar picks for that round trip (the table
of launcher_ui/launcher_lobby_bar.cpp): under 50 ms 4/8, 50-79 ms 5/9, 80-119 ms 7/11, 120-159 ms
8/12, 160-199 ms 9/13, else 10/14. Without it or --delay the match plays the by-hand default.
The link, the delay and the prediction reach both machines through a small launcher in front of
the build's program, so an older build's test runs the same match. --base runs that build's match
after each of BUILD_DIR's with the same seed (interleaved, so both meet the same load) and prints
both summaries; a build without the present path's stamps shows no screen measure.

The exit status is 0 when, in BUILD_DIR's runs, no stall over LIMIT ms came at or before tick EARLY,
no picture was held over LIMIT ms there and none went back; else 1 (2 when a run failed: a
machine's checkpoints missing or differing). Each match takes the whole machine's attention for
about its ticks' worth of frames, so run it on a quiet machine (or name the load with the figures).
"""
import argparse
import os
import re
import stat
import subprocess
import sys
import tempfile

STALL = re.compile(r"corvael: netplay stall (\d+) ms before sim=(\d+)")
PICTURE = re.compile(r"corvael: netplay picture sim=(\d+) ms=(\d+)")
METER = re.compile(r"corvael: netplay stalls over 250 ms=(\d+) longest=(\d+) ms")
CHECKPOINT = re.compile(r"corvael: netplay test sim=(\d+) (ram=\S+ vram=\S+ spu=\S+)")
SYNCED = "corvael: rb boot dig0 synced"
TEST = "RollbackMatch.AWindowedMatchAtTenPercentLossKeepsItsCheckpointsWithoutAFreeze"


def room_picks(rtt):
    """The lobby bar's delay and prediction for a rollback room with this round trip."""
    delay = 4 if rtt < 50 else 5 if rtt < 80 else 7 if rtt < 120 else 8 if rtt < 160 else 9 if rtt < 200 else 10
    return delay, (6 if delay < 2 else min(delay + 4, 16))


def launcher(folder, program, settings):
    """A `corvael` in `folder` that runs `program` with the settings (argv[0] kept)."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "corvael")
    with open(path, "w") as f:
        f.write("#!/bin/bash\n")
        for k, v in settings.items():
            f.write("export %s=%s\n" % (k, v))
        f.write('exec -a "$0" %s "$@"\n' % program)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return folder


def screen(text, early):
    """Longest time with no new picture at or before tick `early`, the pictures that went back, and
    the pictures read; None without stamps."""
    at = text.find(SYNCED)
    stamps = PICTURE.findall(text, at if at >= 0 else 0)
    if not stamps:
        return None
    top, last, longest, back = -1, None, (0, 0), 0
    for sim, ms in stamps:
        sim, ms = int(sim), int(ms)
        if sim <= top:
            back += sim < top
            continue
        if last is not None and sim <= early and ms - last > longest[0]:
            longest = (ms - last, sim)
        top, last = sim, ms
    return longest, back, len(stamps)


def checkpoints(text):
    return dict((int(sim), sums) for sim, sums in CHECKPOINT.findall(text))


def run_once(build, wrap, ticks, seed, keep, early):
    binary = os.path.join(build, "tests", "netplay", "test_netplay_e2e")
    env = dict(os.environ)
    env.update({
        "CORVAEL_ROLLBACK_LOSSY_TICKS": str(ticks),
        "CORVAEL_ROLLBACK_LOSSY_SEED": str(seed),
        "CORVAEL_NETPLAY_SOAK_LOG": keep,
        "CORVAEL_TEST_BUILD_DIR": wrap,
        "LSAN_OPTIONS": "detect_leaks=0",
        "DEMO_BOOT_ROM": os.path.join(build, "bios", "corvael-boot.bin"),
        "DEMO_DISC_CUE": os.path.join(build, "disc", "corvael-demo.cue"),
        "FMV_DISC_CUE": os.path.join(build, "disc", "corvael-fmv.cue"),
    })
    done = subprocess.run([binary, "--gtest_filter=" + TEST], cwd=os.path.dirname(binary), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    machines = []
    for machine in (0, 1):
        try:
            with open(os.path.join(keep, "lossy-windowed-%d.log" % machine), encoding="utf-8",
                      errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        machines.append({
            "stalls": [(int(ms), int(sim)) for ms, sim in STALL.findall(text)],
            "meter": max([0] + [int(ms) for _, ms in METER.findall(text)]),
            "screen": screen(text, early),
            "sums": checkpoints(text),
            "stale": text.count("rb SNAP-STALE"),
        })
    a, b = machines[0]["sums"], machines[1]["sums"]
    agreed = all(sim in a and sim in b and a[sim] == b[sim] for sim in range(0, ticks + 1, 64))
    return done.returncode, agreed, machines


class Books:
    def __init__(self, name):
        self.name, self.runs, self.failed = name, 0, 0
        self.early, self.held, self.back, self.stale = [], [], 0, 0
        self.longest_meter, self.longest_screen, self.screened = 0, 0, False

    def take(self, n, seed, agreed, machines, a):
        self.runs += 1
        self.failed += not agreed
        notes = []
        for i, m in enumerate(machines):
            mine = [s for s in m["stalls"] if s[1] <= a.early and s[0] > a.limit]
            self.early += [(n, seed, i) + s for s in mine]
            self.longest_meter = max([self.longest_meter] + [s[0] for s in m["stalls"] if s[1] <= a.early])
            self.stale += m["stale"]
            text = "m%d meter %d over (longest %d ms)" % (i, len(mine), m["meter"])
            if m["screen"]:
                self.screened = True
                (gap, sim), back, _ = m["screen"]
                self.longest_screen = max(self.longest_screen, gap)
                self.back += back
                if gap > a.limit:
                    self.held.append((n, seed, i, gap, sim))
                text += ", screen %d ms at sim=%d, %d back" % (gap, sim, back)
            notes.append(text)
        return "; ".join(notes)

    def summary(self, a):
        out = ["%s: %d runs of %d ticks: meter %d stalls over %d ms at or before tick %d (longest %d ms)" %
               (self.name, self.runs, a.ticks, len(self.early), a.limit, a.early, self.longest_meter)]
        if self.screened:
            out[0] += "; screen %d held over %d ms (longest %d ms), %d pictures went back" % (
                len(self.held), a.limit, self.longest_screen, self.back)
        else:
            out[0] += "; no screen stamps"
        out[0] += "; SNAP-STALE %d; %d runs failed" % (self.stale, self.failed)
        out += ["  run %d (seed %d) machine %d: meter %d ms before sim=%d" % s for s in self.early]
        out += ["  run %d (seed %d) machine %d: screen held %d ms before sim=%d" % s for s in self.held]
        return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--ticks", type=int, default=512)
    p.add_argument("--early", type=int, default=128)
    p.add_argument("--limit", type=int, default=250)
    p.add_argument("--seed", type=int, default=2718)
    p.add_argument("--keep", default="")
    p.add_argument("--room-rtt", type=int, help="the delay and prediction a room picks for this round trip")
    p.add_argument("--delay", type=int)
    p.add_argument("--prediction", type=int)
    p.add_argument("--loss", type=int, default=10, help="percent of datagrams lost")
    p.add_argument("--latency", type=int, default=40, help="milliseconds one way")
    p.add_argument("--jitter", type=int, default=20, help="milliseconds")
    p.add_argument("--base", help="another build, run interleaved with the same seeds")
    a = p.parse_args()
    if a.ticks < 512:
        sys.exit("the test's length switch takes 512 ticks or more")
    if a.room_rtt is not None and a.delay is not None:
        sys.exit("--room-rtt picks the delay: give one of them")
    delay, prediction = room_picks(a.room_rtt) if a.room_rtt is not None else (a.delay, a.prediction)
    settings = {"KNET_SIM_LOSS_PCT": a.loss, "KNET_SIM_LATENCY_MS": a.latency, "KNET_SIM_JITTER_MS": a.jitter}
    if delay is not None:
        settings["PSX_NET_DELAY"] = delay
    if prediction is not None:
        settings["PSX_NET_PREDICTION"] = prediction
    builds = [os.path.abspath(a.build)] + ([os.path.abspath(a.base)] if a.base else [])
    for b in builds:
        if not os.access(os.path.join(b, "tests", "netplay", "test_netplay_e2e"), os.X_OK):
            sys.exit("no test_netplay_e2e in %s (build it first)" % b)
    keep_root = os.path.abspath(a.keep) if a.keep else tempfile.mkdtemp(prefix="rb-first-ticks-")
    wraps = [launcher(os.path.join(keep_root, "program-%d" % k), os.path.join(b, "corvael"), settings)
             for k, b in enumerate(builds)]
    books = [Books(b) for b in builds]
    print("link %d %% loss, %d ms, %d ms jitter; delay %s, prediction %s%s (logs in %s)" %
          (a.loss, a.latency, a.jitter, delay if delay is not None else "default",
           prediction if prediction is not None else "default",
           "" if a.room_rtt is None else " (a room at %d ms)" % a.room_rtt, keep_root), flush=True)
    for n in range(a.runs):
        seed = a.seed + 2 * n  # (the second machine takes seed + 1)
        for k, b in enumerate(builds):
            keep = os.path.join(keep_root, "run-%02d%s" % (n, "-base" if k else ""))
            os.makedirs(keep, exist_ok=True)
            status, agreed, machines = run_once(b, wraps[k], a.ticks, seed, keep, a.early)
            notes = books[k].take(n, seed, agreed, machines, a)
            print("run %2d seed %d %s: checkpoints %s, test status %d; %s" %
                  (n, seed, "base" if k else "build", "agree" if agreed else "MISSING OR DIFFER", status, notes),
                  flush=True)
    for bk in books:
        print(bk.summary(a))
    mine = books[0]
    sys.exit(2 if mine.failed else 1 if mine.early or mine.held or mine.back else 0)


if __name__ == "__main__":
    main()
