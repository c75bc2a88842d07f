#!/usr/bin/env python3
"""Generate & rebuild figures on the demo: the generator CLI's generate time on the demo disc, the
compile time of what it wrote (the rebuild's share for the translated code), and the demo's speed
as a ratio to real time (600 frames at 60 Hz = 10 s), interpreted against translated.

  python3 bench/codegen_bench.py BUILD_DIR [RUNS]

The translated run is the demo probe with the generated tables and functions built into a library
(DEMO_TABLES_SO), the same sources a rebuild links into the program."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def timed(cmd, env=None):
    t0 = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace", env=env)
    return time.monotonic() - t0, p


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    root = tempfile.mkdtemp(prefix="codegen_bench_")
    try:
        shutil.copytree(os.path.join(SOURCE, "generated"), os.path.join(root, "generated"))
        os.makedirs(os.path.join(root, "build", "tools"))
        os.symlink(os.path.join(build, "tools", "corvael_shardgen"), os.path.join(root, "build", "tools", "corvael_shardgen"))
        gen_s, p = timed([sys.executable, os.path.join(SOURCE, "tools", "corvael_cli.py"), "generate", "--project-root",
                          root, "--disc", os.path.join(build, "disc", "corvael-demo.cue"), "--json-progress"])
        if p.returncode != 0:
            sys.exit("generate failed: " + p.stdout)
        gen = os.path.join(root, "generated")
        sources = [os.path.join(gen, n) for n in sorted(os.listdir(gen)) if n.endswith(".cpp")]
        t0 = time.monotonic()
        procs = [subprocess.Popen(["g++", "-std=c++20", "-O2", "-fPIC", "-w", "-c", "-I" + SOURCE,
                                   "-I" + os.path.join(build, "generated_include"), "-o", s + ".o", s]) for s in sources]
        if any(q.wait() for q in procs):
            sys.exit("compile failed")
        so = os.path.join(root, "tables.so")
        subprocess.run(["g++", "-shared", "-o", so] + [s + ".o" for s in sources], check=True)
        compile_s = time.monotonic() - t0
        probe = os.path.join(build, "tests", "host", "demo_probe")
        rom = os.path.join(build, "bios", "corvael-boot.bin")
        exe = os.path.join(build, "assets", "demo", "corvael_demo.exe")
        base = dict(os.environ, SDL_VIDEO_DRIVER="dummy", SDL_AUDIO_DRIVER="dummy", DEMO_STOP_FRAME="600",
                    PSX_FAST="1")
        modes = {"interpreted": base, "translated": dict(base, DEMO_TABLES_SO=so, DEMO_TEXT_EXE=exe)}
        best = {}
        hashes = {}
        for _ in range(runs):
            for name, env in modes.items():
                s, p = timed([probe, "--headless", "--bios", rom], env=env)
                m = re.search(r"vram=([0-9a-f]+)", p.stdout)
                hashes.setdefault(name, set()).add(m.group(1) if m else "?")
                best[name] = min(best.get(name, s), s)
        print("generate (demo disc): %.2f s" % gen_s)
        print("compile of the generated sources (%d units, -O2, side by side): %.2f s" % (len(sources), compile_s))
        for name in modes:
            print("demo 600 frames %s: %.2f s, %.2fx real time" % (name, best[name], 10.0 / best[name]))
        print("translated / interpreted time: %.3f" % (best["translated"] / best["interpreted"]))
        print("VRAM hashes equal: %s" % (hashes["interpreted"] == hashes["translated"] and len(hashes["translated"]) == 1))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
