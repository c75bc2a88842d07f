#!/usr/bin/env python3
"""The generator CLI the launcher runs: generate against the demo disc and broken discs in temporary
project trees, rebuild against a fake cmake that records its arguments and prints ninja's lines.

Environment: CORVAEL_CLI (the script), SHARDGEN, MKDISC, DEMO_CUE, DEMO_EXE, BOOT_ROM, SOURCE_DIR."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

CLI = os.environ["CORVAEL_CLI"]


def run(args, env=None):
    p = subprocess.run([sys.executable, CLI] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       env=env)
    events = [json.loads(line) for line in p.stdout.splitlines()]  # every line is one JSON object
    return p.returncode, events, p.stderr


def snapshot(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


class Tree:
    """A project root with the repository's generated/ folder and the shard generator."""

    def __init__(self, shardgen=None):
        self.root = tempfile.mkdtemp(prefix="corvael_cli_")
        shutil.copytree(os.path.join(os.environ["SOURCE_DIR"], "generated"), os.path.join(self.root, "generated"))
        os.makedirs(os.path.join(self.root, "build", "tools"))
        # Our boot ROM where a build folder holds it, beside the generator.
        os.makedirs(os.path.join(self.root, "build", "bios"))
        shutil.copy(os.environ["BOOT_ROM"], os.path.join(self.root, "build", "bios", "corvael-boot.bin"))
        dest = os.path.join(self.root, "build", "tools", "corvael_shardgen")
        if shardgen:
            with open(dest, "w") as f:
                f.write(shardgen)
            os.chmod(dest, 0o755)
        else:
            os.symlink(os.environ["SHARDGEN"], dest)

    def generated(self):
        return os.path.join(self.root, "generated")

    def leftovers(self):
        return [n for n in os.listdir(self.root) if n.startswith(".generated")]

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def make_disc(folder, files, name="disc"):
    root = os.path.join(folder, name + "_root")
    os.makedirs(root)
    for n, data in files.items():
        with open(os.path.join(root, n), "wb") as f:
            f.write(data)
    cue = os.path.join(folder, name + ".cue")
    subprocess.run([os.environ["MKDISC"], "--cue", cue, "--root", root, "--data-bin", name + ".bin"], check=True,
                   stdout=subprocess.DEVNULL)
    return cue


class Generate(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.before = snapshot(self.tree.generated())

    def tearDown(self):
        self.tree.close()

    def generate(self, disc, *extra):
        return run(["generate", "--project-root", self.tree.root, "--config", "", "--disc", disc, "--gen-marker",
                    "game_dispatch.c", "--json-progress"] + list(extra))

    def test_demo_disc_from_a_path_with_quotes_spaces_and_a_command(self):
        odd = os.path.join(self.tree.root, "it's a \"disc\" $(id)")
        os.makedirs(odd)
        src = os.path.dirname(os.environ["DEMO_CUE"])
        for n in os.listdir(src):
            shutil.copy(os.path.join(src, n), odd)
        rc, events, err = self.generate(os.path.join(odd, os.path.basename(os.environ["DEMO_CUE"])))
        self.assertEqual(rc, 0, (events, err))
        pcts = [e["pct"] for e in events if e["event"] == "phase"]
        self.assertEqual(pcts, sorted(pcts))
        self.assertEqual(pcts[-1], 1.0)
        result = events[-1]
        self.assertEqual(result["event"], "result")
        self.assertEqual(result["boot"], "DEMO.EXE")
        self.assertGreater(result["functions"], 0)
        self.assertEqual(result["bios"], "OpenBIOS")  # our boot ROM without a BIOS image
        files = os.listdir(self.tree.generated())
        for name in ("CMakeLists.txt", "dispatch_tables.cpp", "game_functions_0.cpp", "game_dispatch.c",
                     "OpenBIOS_full.c", "OpenBIOS_dispatch.c"):
            self.assertIn(name, files)
        with open(os.path.join(self.tree.generated(), "OpenBIOS_dispatch.c")) as f:
            self.assertIn("OpenBIOS_psx_bios_backend_translated = %d;" % result["bios_functions"], f.read())
        # The boot ROM's kernel is translated along: its functions and the BIOS table.
        self.assertGreater(result["bios_functions"], 10)
        self.assertIn("bios_functions_0.cpp", files)
        with open(os.path.join(self.tree.generated(), "dispatch_tables.cpp")) as f:
            self.assertIn("{0x000000A0u, 0, bios_800000A0}", f.read())
        self.assertEqual(self.tree.leftovers(), [])
        self.assertEqual(os.stat(self.tree.generated()).st_mode & 0o700, 0o700)
        # The same translation the shard generator gives the demo's executable.
        with open(os.path.join(self.tree.generated(), "dispatch_tables.cpp")) as f:
            self.assertIn("0x80010000u, 0x00000000u", f.read())

    def test_a_bios_that_is_not_ours_stays_interpreted_and_the_log_says_so(self):
        other = os.path.join(self.tree.root, "other.bin")
        with open(other, "wb") as f:
            f.write(b"\0" * 524288)
        rc, events, err = self.generate(os.environ["DEMO_CUE"], "--bios", other)
        self.assertEqual(rc, 0, (events, err))
        self.assertEqual(events[-1]["bios_functions"], 0)
        logs = [e["message"] for e in events if e["event"] == "log"]
        self.assertTrue(any("other.bin" in m and "stays with the interpreter" in m for m in logs), logs)
        files = os.listdir(self.tree.generated())
        self.assertNotIn("bios_functions_0.cpp", files)
        with open(os.path.join(self.tree.generated(), "OpenBIOS_dispatch.c")) as f:
            self.assertIn("OpenBIOS_psx_bios_backend_translated = 0;", f.read())

    def test_discs_that_do_not_verify_exit_3_and_leave_generated_unchanged(self):
        with open(os.environ["DEMO_EXE"], "rb") as f:
            exe = f.read()
        work = tempfile.mkdtemp(dir=self.tree.root, prefix="discs")
        junk = os.path.join(work, "junk.bin")
        with open(junk, "wb") as f:
            f.write(os.urandom(2352 * 40))
        cases = {
            "no SYSTEM.CNF": make_disc(work, {"DEMO.EXE": exe}, "nocnf"),
            "names no boot executable": make_disc(work, {"SYSTEM.CNF": b"TCB = 4\r\n"}, "noboot"),
            "is not on the disc": make_disc(work, {"SYSTEM.CNF": b"BOOT = cdrom:\\MISSING.EXE;1\r\n"}, "missing"),
            "is not a PS-X EXE": make_disc(work, {"SYSTEM.CNF": b"BOOT = cdrom:\\DEMO.EXE;1\r\n",
                                                  "DEMO.EXE": b"\0" * 4096}, "notexe"),
            "no ISO 9660 volume": junk,
        }
        for why, disc in cases.items():
            rc, events, err = self.generate(disc)
            self.assertEqual(rc, 3, (why, events, err))
            self.assertEqual(events[-1]["event"], "error")
            self.assertIn(why, events[-1]["message"])
            self.assertEqual(snapshot(self.tree.generated()), self.before, why)
            self.assertEqual(self.tree.leftovers(), [], why)

    def test_missing_inputs_exit_2(self):
        rc, events, _ = self.generate(os.path.join(self.tree.root, "nowhere.cue"))
        self.assertEqual(rc, 2)
        self.assertIn("disc not found", events[-1]["message"])
        bad_bios = os.path.join(self.tree.root, "short.bin")
        with open(bad_bios, "wb") as f:
            f.write(b"\0" * 1000)
        rc, events, _ = self.generate(os.environ["DEMO_CUE"], "--bios", bad_bios)
        self.assertEqual(rc, 2)
        self.assertIn("1000 bytes", events[-1]["message"])
        self.assertEqual(snapshot(self.tree.generated()), self.before)


class GenerateBuildFolder(unittest.TestCase):
    def test_the_generator_is_found_in_the_configured_build_folder(self):
        tree = Tree()
        try:
            custom = os.path.join(tree.root, "out", "my-build")
            os.makedirs(custom)
            shutil.move(os.path.join(tree.root, "build", "tools"), os.path.join(custom, "tools"))
            args = ["generate", "--project-root", tree.root, "--disc", os.environ["DEMO_CUE"], "--json-progress"]
            rc, events, _ = run(args)
            self.assertEqual(rc, 2)
            self.assertIn("shard generator was not found", events[-1]["message"])
            rc, events, _ = run(args + ["--build-dir", custom])
            self.assertEqual(rc, 0, events[-1])
        finally:
            tree.close()


class GenerateFailure(unittest.TestCase):
    def test_a_failing_generator_leaves_generated_unchanged(self):
        tree = Tree(shardgen="#!/bin/sh\necho 'corvael_shardgen: out of luck'\nexit 1\n")
        try:
            before = snapshot(tree.generated())
            rc, events, _ = run(["generate", "--project-root", tree.root, "--disc", os.environ["DEMO_CUE"],
                                 "--json-progress"])
            self.assertEqual(rc, 1)
            self.assertIn({"event": "log", "message": "out of luck"}, events)
            self.assertIn("shard generator failed (exit 1)", events[-1]["message"])
            self.assertEqual(snapshot(tree.generated()), before)
            self.assertEqual(tree.leftovers(), [])
        finally:
            tree.close()


class GenerateCancel(unittest.TestCase):
    def test_sigterm_while_translating_leaves_generated_unchanged(self):
        tree = Tree(shardgen="#!/bin/sh\nsleep 30\n")
        try:
            before = snapshot(tree.generated())
            p = subprocess.Popen([sys.executable, CLI, "generate", "--project-root", tree.root, "--disc",
                                  os.environ["DEMO_CUE"], "--json-progress"], stdout=subprocess.PIPE, text=True,
                                 start_new_session=True)
            for line in p.stdout:  # wait until the generator runs
                if json.loads(line).get("phase") == "translate":
                    break
            os.killpg(p.pid, signal.SIGTERM)  # as the launcher stops the child's group
            rest = [json.loads(line) for line in p.stdout]
            p.stdout.close()
            self.assertEqual(p.wait(timeout=20), 1)
            self.assertEqual(rest[-1]["event"], "error")
            self.assertEqual(snapshot(tree.generated()), before)
            self.assertEqual(tree.leftovers(), [])
        finally:
            tree.close()


FAKE_CMAKE = """#!/usr/bin/env python3
import os, sys
with open(os.environ["CMAKE_LOG"], "a") as f:
    f.write(repr(sys.argv[1:]) + "\\n")
if "--build" in sys.argv:
    build = sys.argv[sys.argv.index("--build") + 1]
    print("[1/3] Building CXX object a.o")
    print("[2/3] Building CXX object b.o")
    if os.environ.get("CMAKE_FAIL"):
        print("FAILED: b.o")
        print("b.cpp:1: error: nope")
        sys.exit(1)
    print("[3/3] Linking CXX executable corvael")
    if not os.environ.get("CMAKE_NO_EXE"):
        exe = os.path.join(build, "corvael")
        with open(exe, "w") as f:
            f.write("#!/bin/sh\\nexit 0\\n")
        os.chmod(exe, 0o755)
else:
    build = sys.argv[sys.argv.index("-B") + 1]
    os.makedirs(build, exist_ok=True)
    open(os.path.join(build, "CMakeCache.txt"), "w").close()
"""


class Rebuild(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvael_rebuild_")
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "cmake"), "w") as f:
            f.write(FAKE_CMAKE)
        os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
        self.log = os.path.join(self.dir, "cmake.log")
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], CMAKE_LOG=self.log)
        self.build = os.path.join(self.dir, "build")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def rebuild(self, *mode, **env):
        e = dict(self.env, **env)
        return run(["rebuild", "--project-root", self.dir, "--config", "", "--build-dir", self.build, "--target",
                    "corvael", "--exe-basename", "corvael"] + list(mode) + ["--json-progress"], env=e)

    def calls(self):
        with open(self.log) as f:
            return [eval(line) for line in f]  # the fake's own repr lines

    def test_plain_rebuild_configures_once_and_reports_rising_progress(self):
        rc, events, err = self.rebuild("--no-pgo", "--prune-after", "build-intermediates")
        self.assertEqual(rc, 0, (events, err))
        calls = self.calls()
        self.assertEqual(calls[0][:4], ["-S", self.dir, "-B", self.build])
        self.assertEqual(calls[1][:4], ["--build", self.build, "--target", "corvael"])
        pcts = [e["pct"] for e in events if e["event"] == "phase"]
        self.assertEqual(pcts, sorted(pcts))
        self.assertGreater(len(pcts), 3)
        self.assertEqual(events[-1], {"event": "result", "ok": True, "exe": os.path.join(self.build, "corvael"),
                                      "pgo": False})
        os.remove(self.log)
        rc, _, _ = self.rebuild("--no-pgo")  # configured: straight to the build
        self.assertEqual(rc, 0)
        self.assertEqual([c[0] for c in self.calls()], ["--build"])

    def test_failures_name_the_failing_line(self):
        rc, events, _ = self.rebuild("--no-pgo", CMAKE_FAIL="1")
        self.assertEqual(rc, 1)
        self.assertIn("Building failed (exit 1): b.cpp:1: error: nope", events[-1]["message"])
        rc, events, _ = self.rebuild("--no-pgo", CMAKE_NO_EXE="1")
        self.assertEqual(rc, 1)
        self.assertIn("is missing", events[-1]["message"])

    def test_pgo_form_builds_trains_and_builds_with_the_profile(self):
        rc, events, err = self.rebuild("--force-pgo", "--pgo-video")
        self.assertEqual(rc, 0, (events, err))
        calls = self.calls()
        train = os.path.join(self.build, "pgo")
        self.assertEqual(calls[0][3], train)
        self.assertTrue(any(a.startswith("-DCMAKE_CXX_FLAGS=-fprofile-generate=") for a in calls[0]))
        self.assertEqual(calls[1][:2], ["--build", train])
        self.assertTrue(any(a.startswith("-DCMAKE_CXX_FLAGS=-fprofile-use=") for a in calls[2]))
        self.assertEqual(calls[3][:2], ["--build", self.build])
        self.assertIn("Training on the headless demo…", [e.get("message") for e in events])
        self.assertTrue(events[-1]["pgo"])


if __name__ == "__main__":
    unittest.main()
