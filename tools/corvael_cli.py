#!/usr/bin/env python3
"""corvael generator CLI: what the launcher runs to translate a disc and rebuild the program.

  corvael_cli.py generate --project-root R --config C --disc D [--bios B] [--gen-marker NAME]
                          [--json-progress]
      Reads SYSTEM.CNF on the disc's data track, translates the boot executable it names with the
      shard generator's whole-program mode and replaces R/generated/ with the result (written in a
      temporary folder beside it and renamed into place, so generated/ is either the old or the
      new folder, never a mix). The BIOS is the given image, or our boot ROM when none is given
      (bios/corvael-boot.bin of the build folder the generator is in): the kernel of our boot ROM is
      translated too (bios_functions_N.cpp and the BIOS table, which the program runs only on that
      very image); any other image (a retail BIOS) is recorded and stays with the interpreter.
  corvael_cli.py rebuild --project-root R --config C --build-dir B --target T --exe-basename N
                         [--disc D] [--no-pgo | --force-pgo] [--pgo-video] [--prune-after WHAT]
                         [--json-progress]
      cmake --build B --target T (configuring B first when it has no cache). The PGO form builds an
      instrumented program in B/pgo, trains it on the headless demo and builds B with the profile.

With --json-progress every progress report is one JSON object per line on stdout:
  {"event": "phase", "phase": NAME, "message": TEXT, "pct": 0..1}
  {"event": "log", "message": TEXT}
  {"event": "error", "message": TEXT}
  {"event": "result", "ok": true, ...}
Exit codes: 0 done, 1 failed, 2 bad arguments or missing inputs, 3 the disc does not verify.
"""

import argparse
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

try:
    import tomllib
except ImportError:  # Python before 3.11: the settings file is optional
    tomllib = None

RETAIL_BIOS_CRC = 0x37157331
BIOS_SIZE = 524288
SECTOR_RAW = 2352
SECTOR_DATA = 2048


class Failure(Exception):
    def __init__(self, message, code=1):
        super().__init__(message)
        self.code = code


class DiscError(Failure):
    def __init__(self, message):
        super().__init__(message, 3)


class Progress:
    def __init__(self, json_lines):
        self.json = json_lines

    def _emit(self, obj, text):
        if self.json:
            sys.stdout.write(json.dumps(obj, ensure_ascii=True) + "\n")
        else:
            sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def phase(self, name, message, pct):
        self._emit({"event": "phase", "phase": name, "message": message, "pct": round(pct, 4)},
                   "[%3d%%] %s" % (int(pct * 100), message))

    def log(self, message):
        self._emit({"event": "log", "message": message}, message)

    def error(self, message):
        self._emit({"event": "error", "message": message}, "error: " + message)

    def result(self, **fields):
        fields = dict(event="result", ok=True, **fields)
        self._emit(fields, "done: " + ", ".join("%s=%s" % kv for kv in fields.items() if kv[0] != "event"))


def read_config(path):
    if not path or not os.path.isfile(path) or tomllib is None:
        return {}
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError) as e:
        raise Failure("%s: %s" % (path, e), 2)


# ---- the disc ------------------------------------------------------------------------------------

class SectorReader:
    """User data of the data track's 2048-byte sectors, from a cue sheet, a raw image or an ISO."""

    def __init__(self, path):
        self.path = path
        if path.lower().endswith(".cue"):
            self.file, self.raw, self.offset = self._from_cue(path)
        else:
            self.file = path
            self.raw, self.offset = self._sniff(path)
        try:
            self.f = open(self.file, "rb")
        except OSError as e:
            raise Failure("cannot open %s: %s" % (self.file, e.strerror), 2)

    def _from_cue(self, path):
        try:
            with open(path, "r", encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as e:
            raise Failure("cannot read %s: %s" % (path, e.strerror), 2)
        current = None
        for line in text.splitlines():
            m = re.match(r'\s*FILE\s+"([^"]+)"', line) or re.match(r"\s*FILE\s+(\S+)", line)
            if m:
                current = m.group(1)
                continue
            m = re.match(r"\s*TRACK\s+\d+\s+(\S+)", line)
            if m and current:
                mode = m.group(1).upper()
                if mode == "AUDIO":
                    continue
                name = os.path.basename(current)  # the sheet names files beside it, never elsewhere
                data = os.path.join(os.path.dirname(os.path.abspath(path)), name)
                if not os.path.isfile(data):
                    raise Failure("%s: data track file %s not found" % (path, name), 2)
                if mode in ("MODE2/2352",):
                    return data, True, 24
                if mode in ("MODE1/2352",):
                    return data, True, 16
                if mode in ("MODE1/2048",):
                    return data, False, 0
                raise DiscError("%s: data track mode %s is not supported" % (path, mode))
        raise DiscError("%s: no data track" % path)

    def _sniff(self, path):
        try:
            with open(path, "rb") as f:
                head = f.read(16)
        except OSError as e:
            raise Failure("cannot open %s: %s" % (path, e.strerror), 2)
        sync = b"\x00" + b"\xff" * 10 + b"\x00"
        if head[:12] == sync:
            return True, 24 if head[15:16] == b"\x02" else 16
        return False, 0

    def read(self, lba, count=1):
        out = bytearray()
        for i in range(count):
            if self.raw:
                self.f.seek((lba + i) * SECTOR_RAW + self.offset)
            else:
                self.f.seek((lba + i) * SECTOR_DATA)
            block = self.f.read(SECTOR_DATA)
            if len(block) != SECTOR_DATA:
                raise DiscError("%s: sector %d is past the end of the image" % (self.path, lba + i))
            out += block
        return bytes(out)


def iso_directory(reader, lba, size):
    entries = {}
    data = reader.read(lba, (size + SECTOR_DATA - 1) // SECTOR_DATA)
    pos = 0
    while pos < len(data):
        n = data[pos]
        if n == 0:
            pos = (pos // SECTOR_DATA + 1) * SECTOR_DATA
            continue
        rec = data[pos:pos + n]
        if len(rec) < 34:
            break
        ext_lba, ext_size = struct.unpack_from("<I", rec, 2)[0], struct.unpack_from("<I", rec, 10)[0]
        name_len = rec[32]
        name = rec[33:33 + name_len].decode("ascii", "replace").upper()
        if name not in ("\x00", "\x01"):
            entries[name.split(";")[0]] = (ext_lba, ext_size, bool(rec[25] & 2))
        pos += n
    return entries


def read_disc_file(reader, path):
    pvd = reader.read(16)
    if pvd[1:6] != b"CD001" or pvd[0] != 1:
        raise DiscError("%s: the data track holds no ISO 9660 volume" % reader.path)
    lba, size = struct.unpack_from("<I", pvd, 156 + 2)[0], struct.unpack_from("<I", pvd, 156 + 10)[0]
    parts = [p for p in re.split(r"[\\/]", path) if p]
    for i, part in enumerate(parts):
        entries = iso_directory(reader, lba, size)
        key = part.upper().split(";")[0]
        if key not in entries:
            return None
        lba, size, is_dir = entries[key]
        if is_dir != (i < len(parts) - 1):
            return None
    if size > 16 << 20:
        raise DiscError("%s: %s is larger than any boot executable" % (reader.path, path))
    return reader.read(lba, (size + SECTOR_DATA - 1) // SECTOR_DATA)[:size]


def boot_executable(disc):
    """(name, bytes) of the executable SYSTEM.CNF names; DiscError when the disc does not verify."""
    try:
        return read_boot_executable(disc)
    except (struct.error, IndexError, ValueError, UnicodeError) as e:
        raise DiscError("%s: the disc's file system is damaged (%s)" % (disc, e))


def read_boot_executable(disc):
    reader = SectorReader(disc)
    cnf = read_disc_file(reader, "SYSTEM.CNF")
    if cnf is None:
        raise DiscError("%s: no SYSTEM.CNF on the disc" % disc)
    m = re.search(rb"BOOT\s*=\s*cdrom:\\?([^\s;]+)", cnf, re.IGNORECASE)
    if not m:
        raise DiscError("%s: SYSTEM.CNF names no boot executable" % disc)
    name = m.group(1).decode("ascii", "replace")
    exe = read_disc_file(reader, name)
    if exe is None:
        raise DiscError("%s: the boot executable %s named by SYSTEM.CNF is not on the disc" % (disc, name))
    if len(exe) < 2048 or exe[:8] != b"PS-X EXE":
        raise DiscError("%s: %s is not a PS-X EXE" % (disc, name))
    return name, exe


# ---- generate ------------------------------------------------------------------------------------

def find_shardgen(root, config, build_dir=""):
    """The shard generator: in the configured build folder, then the one the config names, then the
    project's build-release/ and build/."""
    gen = config.get("generate", {}) if isinstance(config.get("generate"), dict) else {}
    candidates = []
    if build_dir:
        candidates.append(os.path.join(os.path.abspath(build_dir), "tools", "corvael_shardgen"))
    if isinstance(gen.get("shardgen"), str) and gen["shardgen"]:
        candidates.append(gen["shardgen"])
    candidates += ["build-release/tools/corvael_shardgen", "build/tools/corvael_shardgen"]
    for c in candidates:
        path = c if os.path.isabs(c) else os.path.join(root, c)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise Failure("the shard generator was not found (looked for %s); build the corvael_shardgen target first"
                  % ", ".join(candidates), 2)


BOOT_ROM = os.path.join("bios", "corvael-boot.bin")
KERNEL_LAYOUT_AT = 0x1A0  # our boot ROM's kernel layout record ("CVKL"), which the generator reads


def read_bios(path):
    try:
        with open(path, "rb") as f:
            data = f.read(BIOS_SIZE + 1)
    except OSError as e:
        raise Failure("cannot read the BIOS %s: %s" % (path, e.strerror), 2)
    if len(data) != BIOS_SIZE:
        raise Failure("the BIOS %s is %d bytes, not %d" % (path, len(data), BIOS_SIZE), 2)
    return data


def bios_record(bios, shardgen):
    """(backend name, description, image to translate or None) of the BIOS the program will boot."""
    if not bios:
        # Our boot ROM, as the build folder of the generator holds it.
        rom = os.path.join(os.path.dirname(os.path.dirname(shardgen)), BOOT_ROM)
        if not os.path.isfile(rom):
            return "OpenBIOS", "the corvael boot ROM (not found at %s: its code stays interpreted)" % rom, None
        data = read_bios(rom)
        translate = rom if data[KERNEL_LAYOUT_AT:KERNEL_LAYOUT_AT + 4] == b"CVKL" else None
        return "OpenBIOS", "the corvael boot ROM %s (CRC-32 %08X)" % (rom, zlib.crc32(data) & 0xFFFFFFFF), translate
    data = read_bios(bios)
    crc = zlib.crc32(data) & 0xFFFFFFFF
    if crc == RETAIL_BIOS_CRC:
        return "SCPH1001", "the retail BIOS %s (CRC-32 %08X)" % (os.path.basename(bios), crc), None
    if data[KERNEL_LAYOUT_AT:KERNEL_LAYOUT_AT + 4] == b"CVKL":
        return "OpenBIOS", "the corvael boot ROM %s (CRC-32 %08X)" % (os.path.basename(bios), crc), bios
    return "OpenBIOS", "the BIOS image %s (CRC-32 %08X, not the retail image)" % (os.path.basename(bios), crc), None


def c_comment(text):
    return text.replace("*/", "* /").replace("\n", " ")


def command_generate(args, progress):
    root = os.path.abspath(args.project_root)
    if not os.path.isdir(root):
        raise Failure("project root not found: %s" % root, 2)
    config = read_config(args.config)
    marker = os.path.basename(args.gen_marker or "game_dispatch.c")
    if not marker or marker in (".", ".."):
        raise Failure("--gen-marker must be a plain file name", 2)
    if not os.path.isfile(args.disc):
        raise Failure("disc not found: %s" % args.disc, 2)
    shardgen = find_shardgen(root, config, args.build_dir)
    backend, bios_text, bios_image = bios_record(args.bios, shardgen)

    progress.phase("disc", "Reading SYSTEM.CNF…", 0.05)
    name, exe = boot_executable(args.disc)
    progress.phase("verify", "Boot executable %s (%d bytes)" % (name, len(exe)), 0.15)
    expected = config.get("disc", {}).get("boot_exe_crc32") if isinstance(config.get("disc"), dict) else None
    crc = zlib.crc32(exe) & 0xFFFFFFFF
    if isinstance(expected, str) and expected and int(expected, 16) != crc:
        raise DiscError("%s: %s has CRC-32 %08X, the project expects %s" % (args.disc, name, crc, expected.upper()))

    generated = os.path.join(root, "generated")
    temp = tempfile.mkdtemp(prefix=".generated.", dir=root)
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temp, 0o777 & ~umask)  # an ordinary folder once in place
        exe_path = os.path.join(temp, "boot.exe")
        with open(exe_path, "wb") as f:
            f.write(exe)
        units = config.get("generate", {}).get("units", 8) if isinstance(config.get("generate"), dict) else 8
        units = units if isinstance(units, int) and 1 <= units <= 64 else 8
        progress.phase("translate", "Translating %s…" % name, 0.3)
        command = [shardgen, "--whole-program", exe_path, temp, str(units)]
        if bios_image:
            command += ["--bios", os.path.abspath(bios_image)]
        else:
            progress.log("BIOS: %s is not translated; its code stays with the interpreter" % bios_text)
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        os.unlink(exe_path)
        lines = run.stdout.splitlines()
        for line in lines:
            if line.startswith("corvael_shardgen: "):
                progress.log(line[len("corvael_shardgen: "):])
        if run.returncode != 0:
            raise Failure("the shard generator failed (exit %d): %s" % (run.returncode, lines[-1] if lines else ""))
        summary = next((l for l in lines if l.startswith("PSX_WHOLE_PROGRAM")), "")
        counts = dict(re.findall(r"(\w+)=(\d+)", summary))
        bios_functions = int(counts.get("bios_functions", 0))
        progress.phase("write", "Translated %s game functions (%s left to the interpreter) and %d BIOS functions (%s left)" %
                       (counts.get("functions", "?"), counts.get("skipped", "?"), bios_functions,
                        counts.get("bios_skipped", "0")), 0.85)
        keep = os.path.join(generated, "CMakeLists.txt")
        if not os.path.isfile(keep):
            raise Failure("%s is missing: the project's generated/ folder is not complete" % keep, 2)
        shutil.copy2(keep, os.path.join(temp, "CMakeLists.txt"))
        stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
        with open(os.path.join(temp, marker), "w") as f:
            f.write("/* Translated game: %s from %s, CRC-32 %08X, %s functions (%s left to the interpreter), %s.\n"
                    "   The dispatch tables are in dispatch_tables.cpp, the functions in game_functions_*.cpp. */\n"
                    % (c_comment(name), c_comment(os.path.basename(args.disc)), crc, counts.get("functions", "0"),
                       counts.get("skipped", "0"), stamp))
        with open(os.path.join(temp, backend + "_full.c"), "w") as f:
            if bios_functions:
                f.write("/* BIOS: %s. %d kernel functions are translated (bios_functions_*.cpp, the BIOS table in\n"
                        "   dispatch_tables.cpp); they run only on this image, the rest is interpreted. */\n"
                        % (c_comment(bios_text), bios_functions))
            else:
                f.write("/* BIOS: %s. Its code is interpreted; no ROM function is translated. */\n" % c_comment(bios_text))
        with open(os.path.join(temp, backend + "_dispatch.c"), "w") as f:
            f.write("/* BIOS dispatch record: the number of translated kernel functions (0: every ROM and kernel\n"
                    "   address goes to the interpreter). */\n"
                    "const unsigned %s_psx_bios_backend_translated = %d;\n" % (backend, bios_functions))
        # Into place: the old folder aside, the new one in, the old one removed. A Cancel waits
        # until both renames are done, so generated/ is never missing.
        old = None
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
        try:
            if os.path.isdir(generated):
                old = tempfile.mkdtemp(prefix=".generated.old.", dir=root)
                os.rmdir(old)
                os.rename(generated, old)
            try:
                os.rename(temp, generated)
            except OSError:
                if old:
                    os.rename(old, generated)
                raise
            temp = None
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGINT})
        if old:
            shutil.rmtree(old, ignore_errors=True)
    finally:
        if temp:
            shutil.rmtree(temp, ignore_errors=True)
    progress.phase("done", "Generated %s" % generated, 1.0)
    progress.result(generated=generated, boot=name, functions=int(counts.get("functions", 0)),
                    skipped=int(counts.get("skipped", 0)), bios=backend, bios_functions=bios_functions)


# ---- rebuild -------------------------------------------------------------------------------------

def run_build(cmd, progress, lo, hi, label):
    """Runs cmd, turning ninja's [n/m] lines into progress between lo and hi."""
    progress.log(" ".join(cmd))
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    last = ""
    failed_lines = []
    for line in proc.stdout:
        line = line.rstrip("\n")
        if not line:
            continue
        last = line
        m = re.match(r"\[(\d+)/(\d+)\]", line)
        if m and int(m.group(2)) > 0:
            progress.phase(label, "%s (%s/%s)" % (label, m.group(1), m.group(2)),
                           lo + (hi - lo) * int(m.group(1)) / int(m.group(2)))
        elif re.search(r"error|FAILED", line):
            failed_lines.append(line)
    rc = proc.wait()
    if rc != 0:
        detail = failed_lines[-1] if failed_lines else last
        raise Failure("%s failed (exit %d): %s" % (label, rc, detail[:400]))


def configure(root, build, progress, extra=()):
    cmd = ["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"] + list(extra)
    run_build(cmd, progress, 0.05, 0.1, "Configuring")


def command_rebuild(args, progress):
    root = os.path.abspath(args.project_root)
    if not os.path.isdir(root):
        raise Failure("project root not found: %s" % root, 2)
    config = read_config(args.config)
    if not re.fullmatch(r"[A-Za-z0-9_.+-]+", args.target or "") or not re.fullmatch(r"[A-Za-z0-9_.+-]+",
                                                                                    args.exe_basename or ""):
        raise Failure("--target and --exe-basename must be plain names", 2)
    if shutil.which("cmake") is None:
        raise Failure("cmake was not found on PATH", 2)
    build = os.path.abspath(args.build_dir)
    jobs = config.get("rebuild", {}).get("jobs", 0) if isinstance(config.get("rebuild"), dict) else 0
    jobs = str(jobs if isinstance(jobs, int) and jobs > 0 else (os.cpu_count() or 2))
    pgo = args.force_pgo and not args.no_pgo
    if pgo:
        train = os.path.join(build, "pgo")
        profile = os.path.join(train, "profile")
        os.makedirs(profile, exist_ok=True)
        flags = "-fprofile-generate=%s -fprofile-update=atomic" % profile
        configure(root, train, progress, ["-DCMAKE_C_FLAGS=" + flags, "-DCMAKE_CXX_FLAGS=" + flags])
        run_build(["cmake", "--build", train, "--target", args.target, "-j", jobs], progress, 0.1, 0.45,
                  "Building the training program")
        seconds = config.get("rebuild", {}).get("pgo_train_seconds", 30) if isinstance(config.get("rebuild"),
                                                                                      dict) else 30
        progress.phase("train", "Training on the headless demo…", 0.5)
        program = os.path.join(train, args.exe_basename)
        env = dict(os.environ, SDL_VIDEO_DRIVER="dummy", SDL_AUDIO_DRIVER="dummy")
        proc = subprocess.Popen([program, "--headless", "--fast"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=env)
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGINT)  # a normal exit writes the profile
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        use = "-fprofile-use=%s -fprofile-partial-training -Wno-missing-profile" % profile
        configure(root, build, progress, ["-DCMAKE_C_FLAGS=" + use, "-DCMAKE_CXX_FLAGS=" + use])
        run_build(["cmake", "--build", build, "--target", args.target, "-j", jobs], progress, 0.55, 0.98,
                  "Building with the profile")
    else:
        if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
            configure(root, build, progress)
        run_build(["cmake", "--build", build, "--target", args.target, "-j", jobs], progress, 0.1, 0.98, "Building")
    if args.prune_after == "build-intermediates":
        # The translated functions' objects are the bulk of the build and are rebuilt only after a
        # new generate.
        shutil.rmtree(os.path.join(build, "generated", "CMakeFiles"), ignore_errors=True)
    exe = os.path.join(build, args.exe_basename)
    if not os.path.isfile(exe):
        raise Failure("the build finished but %s is missing" % exe)
    progress.phase("done", "Build complete", 1.0)
    progress.result(exe=exe, pgo=pgo)


# ---- main ----------------------------------------------------------------------------------------

def main(argv):
    parser = argparse.ArgumentParser(prog="corvael_cli.py", description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--project-root", required=True)
    g.add_argument("--config", default="")
    g.add_argument("--disc", required=True)
    g.add_argument("--bios", default="")
    g.add_argument("--gen-marker", default="game_dispatch.c")
    g.add_argument("--build-dir", default="")
    g.add_argument("--json-progress", action="store_true")
    r = sub.add_parser("rebuild")
    r.add_argument("--project-root", required=True)
    r.add_argument("--config", default="")
    r.add_argument("--build-dir", required=True)
    r.add_argument("--target", required=True)
    r.add_argument("--exe-basename", required=True)
    r.add_argument("--disc", default="")
    r.add_argument("--no-pgo", action="store_true")
    r.add_argument("--force-pgo", action="store_true")
    r.add_argument("--pgo-video", action="store_true")
    r.add_argument("--prune-after", default="")
    r.add_argument("--json-progress", action="store_true")
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return 2 if e.code else 0
    progress = Progress(args.json_progress)
    # Cancel stops the process group with SIGTERM: leave through the cleanup paths.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(Failure("cancelled")))
    try:
        if args.command == "generate":
            command_generate(args, progress)
        else:
            command_rebuild(args, progress)
    except Failure as e:
        progress.error(str(e))
        return e.code
    except OSError as e:
        progress.error("%s: %s" % (e.filename or "I/O", e.strerror))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
