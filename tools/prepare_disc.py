#!/usr/bin/env python3
"""Convert a disc dump of 2448-byte records (2352 bytes of sector, 96 of subchannel) into a
MODE2/2352 .bin of the sectors alone and a cue sheet for it.

    prepare_disc.py DUMP --out-dir DIR

Writes DIR/converted.bin and DIR/converted.cue (each through a temporary file renamed into
place). Exit status 0 on success, 1 on a read or write error, 2 when the dump is empty or its
size is not a multiple of 2448 bytes.
"""
import argparse
import os
import sys

RECORD = 2448
SECTOR = 2352
CHUNK = 512  # records per read


def publish(path, write):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    try:
        with open(tmp, "wb") as f:
            write(f)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def main(argv):
    parser = argparse.ArgumentParser(description="2448-byte/sector dump to MODE2/2352 .bin/.cue")
    parser.add_argument("dump")
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args(argv)
    try:
        size = os.path.getsize(args.dump)
    except OSError as e:
        print("prepare_disc: %s: %s" % (args.dump, e.strerror), file=sys.stderr)
        return 1
    if size == 0 or size % RECORD:
        print("prepare_disc: %s: %d bytes is not a whole number of %d-byte records" % (args.dump, size, RECORD),
              file=sys.stderr)
        return 2
    os.makedirs(args.out_dir, exist_ok=True)
    bin_path = os.path.join(args.out_dir, "converted.bin")
    cue_path = os.path.join(args.out_dir, "converted.cue")

    def write_bin(out):
        with open(args.dump, "rb") as src:
            while True:
                block = src.read(RECORD * CHUNK)
                if not block:
                    break
                if len(block) % RECORD:
                    raise OSError("the dump changed size while it was read")
                for at in range(0, len(block), RECORD):
                    out.write(block[at:at + SECTOR])

    cue = 'FILE "converted.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
    try:
        publish(bin_path, write_bin)
        publish(cue_path, lambda f: f.write(cue.encode("ascii")))
    except OSError as e:
        print("prepare_disc: %s" % e, file=sys.stderr)
        return 1
    print("prepare_disc: %d sectors -> %s" % (size // RECORD, cue_path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
