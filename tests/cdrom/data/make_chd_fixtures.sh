#!/bin/sh
# Rebuilds the committed CHD fixtures. Run once by hand (needs chdman from Debian's mame-tools,
# which is not installed in CI) after building mkdisc:
#   tests/cdrom/data/make_chd_fixtures.sh <build>/tools/mkdisc
# The tests build the matching cue/bin images from the same root folder at build time; only
# the track layout, the file system contents and the audio samples must agree, not timestamps.
set -eu
MKDISC=${1:?path to mkdisc}
HERE=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

# Two tracks: 178 raw Mode 2 data sectors, 300 audio sectors whose first 150 are INDEX 00 gap.
"$MKDISC" --cue "$T/two.cue" --root "$HERE/root" --data-sectors 178 --audio-sectors 300 \
  --data-bin t1.bin --audio-bin t2.bin --iso-out "$T/two.iso"
chdman createcd -f -i "$T/two.cue" -o "$HERE/two_track.chd"

# Same tracks with the gap as a PREGAP line (no gap sectors in the audio file).
mkdir "$T/pg"
"$MKDISC" --cue "$T/pg/pregap.cue" --root "$HERE/root" --data-sectors 178 --audio-sectors 300 \
  --pregap pregap --data-bin t1.bin --audio-bin t2.bin
chdman createcd -f -i "$T/pg/pregap.cue" -o "$HERE/pregap.chd"

# Cooked single data tracks: MODE1 (from the 2048-byte ISO), MODE2_FORM1 (2048-byte sectors
# declared Mode 2) and MODE2 (2336-byte sectors: subheader + user data + EDC/ECC).
chdman createcd -f -i "$T/two.iso" -o "$HERE/mode1.chd"
printf 'FILE "two.iso" BINARY\r\n  TRACK 01 MODE2/2048\r\n    INDEX 01 00:00:00\r\n' > "$T/form1.cue"
chdman createcd -f -i "$T/form1.cue" -o "$HERE/mode2_form1.chd"
python3 - "$T/t1.bin" "$T/m2.bin" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(b''.join(d[i + 16:i + 2352] for i in range(0, len(d), 2352)))
PY
printf 'FILE "m2.bin" BINARY\r\n  TRACK 01 MODE2/2336\r\n    INDEX 01 00:00:00\r\n' > "$T/m2.cue"
chdman createcd -f -i "$T/m2.cue" -o "$HERE/mode2_cooked.chd"
for f in two_track pregap mode1 mode2_form1 mode2_cooked; do chdman info -i "$HERE/$f.chd" -v | grep TRACK:; done
