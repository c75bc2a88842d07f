#!/usr/bin/env python3
"""Writes the crafted seeds of the fuzz corpus (tests/fuzz/corpus/<reader>/).

Run from anywhere: python3 tests/fuzz/make_corpus.py. Rewrites only the files it owns (named
seed-* and repro-*); inputs found by fuzzing are added by hand beside them (crash-*, hang-*).
The state-blob seeds come from the real devices: fuzz_make_state_seeds in the build folder.
"""
import os
import re
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(HERE, "corpus")


def put(reader, name, data):
    d = os.path.join(CORPUS, reader)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- Network layer: session datagrams, host:port texts, ICE candidate lines and descriptions ----

def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def datagram(mtype, key, b10, b11, b12, b13, payload=b"", tag=None):
    d = struct.pack("<IHIBBBB", 0x4B4E4554, mtype, key, b10, b11, b12, b13) + payload
    if tag is not None:
        d += struct.pack("<H", tag)
    return d + struct.pack("<I", fnv1a(d))


def network():
    key = 0x12345678
    hello = datagram(1, key, 0, 2, 3, 4)  # wire version 4
    entries = b"".join(struct.pack("<IH", t, 8) + bytes(range(8)) for t in (10, 11, 12))
    inputs = datagram(4, key, 1, 3, 0, 0, struct.pack("<I", 9) + entries)
    inputs_acks = datagram(4, key, 1, 1, 0, 0, struct.pack("<I", 9) + entries[:14] + bytes([3]) + struct.pack("<III", 1, 2, 0xFFFFFFFF))
    chunk = datagram(9, key, 1, 0, 0, 0, struct.pack("<IIHH", 5, 0, 4, 0) + b"blob")
    rows = datagram(21, key, 1, 2, 2, 0, struct.pack("<IIII", 1, 2, 3, 100) + bytes(range(18)), tag=7)
    text = datagram(26, key, 1, 0, 4, 0, b"gg!!")
    sync = datagram(20, key, 1, 0, 1, 2, struct.pack("<IIII", 1, 2, 3, 4), tag=1)
    for name, d in [("hello", hello), ("inputs", inputs), ("inputs-acks", inputs_acks), ("chunk", chunk),
                    ("seal-rows", rows), ("text", text), ("rb-sync-tagged", sync)]:
        put("knet_datagram", "seed-%s.bin" % name, bytes([0]) + d)
        put("knet_datagram", "seed-%s-sealed.bin" % name, bytes([1]) + d)
    put("knet_datagram", "seed-wrong-tag.bin", bytes([2]) + hello + bytes(24))  # a sequence number and a tag
    put("knet_datagram", "seed-list-byte-2.bin", bytes([0]) + datagram(4, key, 1, 1, 0, 0, struct.pack("<I", 9) + entries[:14] + bytes([2]) + bytes(8)))

    for i, t in enumerate(["host:7777", ":7777", "a:b:9", "h:", "h:70000", "h:12x", "[::1]:53", "x" * 70 + ":1"]):
        put("knet_host_port", "seed-%d.txt" % i, t)

    host = "a=candidate:1 1 UDP 2013266431 192.168.1.5 5000 typ host"
    srflx = "candidate:2 1 UDP 1677721855 203.0.113.9 5001 typ srflx raddr 192.168.1.5 rport 5000"
    relay = "a=candidate:3 1 UDP 16777215 198.51.100.7 5002 typ relay raddr 0.0.0.0 rport 0"
    put("knet_ice_candidate", "seed-host-srflx.txt", host + "\n" + srflx)
    put("knet_ice_candidate", "seed-relay-host.txt", relay + "\n" + host)
    put("knet_ice_candidate", "seed-name.txt", "a=candidate:1 1 UDP 1 peer.example 1 typ host\n")
    put("knet_ice_candidate", "seed-short.txt", "a=candidate:1 1\t172.16.0.1")

    sdp = "v=0\r\nm=application 9 ICE/SDP\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef\r\n"
    put("knet_ice_strip", "seed-description.txt", bytes([0x80]) + (sdp + host + "\r\n" + "  " + srflx + "\n\n" + relay + "\r").encode())
    put("knet_ice_strip", "seed-small-output.txt", bytes([20]) + (sdp + relay).encode())
    put("knet_ice_strip", "seed-long-line.txt", bytes([0x80]) + b"x" * 4094)


# ---- ISO9660 images -------------------------------------------------------------------------

def dir_record(extent, length, name, directory=False, size=None):
    ident = name if isinstance(name, bytes) else name.encode()
    n = 33 + len(ident)
    if size is None:
        size = n + (n & 1)
    rec = bytearray(size)
    rec[0] = size
    struct.pack_into("<I", rec, 2, extent)
    struct.pack_into(">I", rec, 6, extent)
    struct.pack_into("<I", rec, 10, length)
    struct.pack_into(">I", rec, 14, length)
    rec[25] = 2 if directory else 0
    rec[32] = len(ident)
    take = min(len(ident), max(0, size - 33))
    rec[33:33 + take] = ident[:take]
    return bytes(rec)


def iso(sectors, root_records, files=None, label=b"CORVAEL_FUZZ"):
    """A cooked image: PVD at 16, terminator at 17, root directory at 18, file data after."""
    img = bytearray(sectors * 2048)
    pvd = bytearray(2048)
    pvd[0] = 1
    pvd[1:6] = b"CD001"
    pvd[6] = 1
    pvd[40:72] = label.ljust(32, b" ")
    struct.pack_into("<I", pvd, 80, sectors)
    pvd[156:190] = dir_record(18, 2048, b"\x00", True)
    img[16 * 2048:17 * 2048] = pvd
    img[17 * 2048] = 255
    img[17 * 2048 + 1:17 * 2048 + 6] = b"CD001"
    root = b"".join(root_records)
    img[18 * 2048:18 * 2048 + len(root)] = root
    for lba, data in (files or {}).items():
        img[lba * 2048:lba * 2048 + len(data)] = data
    return bytes(img)


CNF = b"BOOT = cdrom:\\TEST_123.45;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n"
DOTS = [dir_record(18, 2048, b"\x00", True), dir_record(18, 2048, b"\x01", True)]


def good_iso():
    return iso(20, DOTS + [dir_record(19, len(CNF), "SYSTEM.CNF;1")], {19: CNF})


def iso_with_subdir():
    sub = [dir_record(19, 2048, b"\x00", True), dir_record(18, 2048, b"\x01", True),
           dir_record(20, 5, "FILE.BIN;1")]
    return iso(22, DOTS + [dir_record(19, 2048, "DATA", True), dir_record(21, len(CNF), "SYSTEM.CNF;1")],
               {19: b"".join(sub), 20: b"HELLO", 21: CNF})


def iso_last_record(last_len):
    """The root directory fills its sector exactly and ends with a record of last_len bytes
    whose identifier length is 1 (33 bytes: no room for the identifier byte)."""
    recs = list(DOTS)
    filler = 2048 - 68 - last_len
    used = 0
    for i in range(8):
        left = filler - used
        size = left // (8 - i) if i < 7 else left
        recs.append(dir_record(19, 4, "FILL%d.BIN;1" % i, size=size))
        used += size
    recs.append(dir_record(19, 4, "A", size=last_len))
    assert sum(len(r) for r in recs) == 2048
    return iso(20, recs)


def raw_from_cooked(cooked):
    out = bytearray()
    for lba in range(len(cooked) // 2048):
        sec = bytearray(2352)
        sec[1:11] = b"\xff" * 10
        m, s, f = (lba + 150) // 4500, (lba + 150) // 75 % 60, (lba + 150) % 75
        sec[12:15] = bytes(int(str(v), 16) for v in (m, s, f))
        sec[15] = 2
        sec[24:24 + 2048] = cooked[lba * 2048:(lba + 1) * 2048]
        out += sec
    return bytes(out)


# ---- Writers per reader ---------------------------------------------------------------------

def discs():
    put("iso9660", "seed-system-cnf.iso", good_iso())
    put("iso9660", "seed-subdirectory.iso", iso_with_subdir())
    put("iso9660", "seed-last-record-34.iso", iso_last_record(34))
    put("iso9660", "repro-root-ends-with-33-byte-record.iso", iso_last_record(33))
    bad_len = bytearray(good_iso())
    struct.pack_into("<I", bad_len, 16 * 2048 + 166, 0x7F000000)
    put("iso9660", "seed-huge-root-length.iso", bytes(bad_len))

    put("disc_image", "seed-cooked.iso", good_iso())
    put("disc_image", "seed-raw.bin", raw_from_cooked(good_iso()))
    put("disc_image", "seed-partial-sector.bin", raw_from_cooked(good_iso())[:5 * 2352 + 100])
    put("disc_image", "seed-empty.bin", b"")

    put("disc_probe", "seed-cooked.iso", b"\x00" + good_iso())
    put("disc_probe", "seed-raw.bin", b"\x01" + raw_from_cooked(iso_with_subdir()))
    put("disc_probe", "repro-root-ends-with-33-byte-record.iso", b"\x00" + iso_last_record(33))
    with open(os.path.join(ROOT, "tests/cdrom/data/mode1.chd"), "rb") as f:
        put("disc_probe", "seed-mode1.chd", b"\x02" + f.read())

    data = os.path.join(ROOT, "tests/cdrom/data")
    for name in sorted(os.listdir(data)):
        if name.endswith(".chd"):
            shutil.copyfile(os.path.join(data, name), os.path.join(CORPUS, "chd", "seed-" + name))

    cues = {
        "seed-one-track.cue": 'FILE "t1.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n',
        "seed-two-tracks.cue": 'FILE "t1.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
                               'FILE "t2.bin" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n'
                               '    INDEX 00 00:00:00\n    INDEX 01 00:00:02\n',
        "seed-one-file-two-tracks.cue": 'FILE "t1.bin" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n'
                                        '  TRACK 02 AUDIO\r\n    INDEX 00 00:00:20\r\n    INDEX 01 00:00:22\r\n'
                                        '    POSTGAP 00:00:10\r\n',
        "seed-cooked.cue": 'REM a cooked image\nFILE disc.iso BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n',
        "seed-bad-time.cue": 'FILE "t1.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:61:00\n',
        "seed-missing-file.cue": 'FILE "nowhere.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n',
        "seed-wave.cue": 'FILE "t2.bin" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n',
        "seed-lowercase.cue": 'file "T1.BIN" binary\n  track 1 mode2/2352\n    index 1 0:0:0\n  track 2 audio\n    index 1 0:0:10\n',
    }
    for name, text in cues.items():
        put("cue_sheet", name, text)


def exes_and_bios():
    def exe(text, load=0x80010000, entry=0x80010000, extension=None):
        h = bytearray(2048)
        h[0:8] = b"PS-X EXE"
        struct.pack_into("<IIII", h, 0x10, entry, 0, load, len(text))
        struct.pack_into("<II", h, 0x30, 0x801FFFF0, 0)
        h[0x4C:0x4C + 20] = b"Sony Computer Ent..."[:20]
        if extension is not None:
            h[0x7E0:0x7E8] = b"PSXRGRD1"
            struct.pack_into("<I", h, 0x7E8, extension)
        return bytes(h) + text
    loop = struct.pack("<II", 0x1000FFFF, 0)  # b . ; nop
    put("psx_exe", "seed-loop.exe", exe(loop * 256))
    put("psx_exe", "seed-extension.exe", exe(loop * 512, extension=0x1000))
    put("psx_exe", "seed-bss.exe", exe(loop * 256)[:0x28] + struct.pack("<II", 0x80012000, 0x1000) + exe(loop * 256)[0x30:])
    put("psx_exe", "seed-short.exe", exe(loop)[:2051])
    put("psx_exe", "seed-high-load.exe", exe(loop * 256, load=0x801FF800, entry=0x801FF800))

    rom = bytearray(4096)
    struct.pack_into("<II", rom, 0, 0x3C080013, 0x3508243F)  # lui/ori as a reset vector starts
    put("bios_image", "seed-reset-vector.bin", bytes(rom))
    put("bios_image", "seed-empty.bin", b"")
    put("bios_image", "seed-pattern.bin", bytes(range(256)) * 16)
    # Whole images and a file one sector longer: libFuzzer grows its length limit from the largest
    # seed, so without these the plausibility check never sees an image of full size. Our own
    # bytes: reset code, or a kernel header's date and text, then zeros.
    whole = bytearray(524288)
    whole[0:4096] = rom
    put("bios_image", "seed-whole-reset-vector.bin", bytes(whole))
    header = bytearray(524288)
    struct.pack_into("<I", header, 0x100, 0x19951204)
    header[0x108:0x110] = b"CORVAEL!"
    put("bios_image", "seed-whole-kernel-header.bin", bytes(header))
    put("bios_image", "seed-one-sector-longer.bin", bytes(whole) + bytes(range(256)) * 8)


def raw_strings(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return re.findall(r'R"\((.*?)\)"', text, re.S)


def configs():
    for i, s in enumerate(raw_strings(os.path.join(ROOT, "tests/config/sample_config_test.cpp"))):
        put("game_toml", "seed-sample-%d.toml" % i, s)
    put("game_toml", "seed-minimal.toml", '[game]\nname = "Demo"\nexe = "GAME.EXE"\nload_address = "0x80010000"\n')
    put("game_toml", "seed-bad-type.toml", '[game]\nname = 3\n')
    put("game_toml", "seed-syntax.toml", '[game\nname = "x"\n')
    for i, s in enumerate(raw_strings(os.path.join(ROOT, "tests/config/program_profile_test.cpp"))):
        put("program_profile", "seed-test-%d.toml" % i, s)

    put("settings_toml", "seed-typical.toml",
        '[video]\nrenderer = "vulkan"\nscale = 3\nfullscreen = true\nfov_scale = 1.25\nvsync = false\n\n'
        '[audio]\nvolume = 80\n\n[controller]\nmultitap_analog = true\npad1 = "analog"\n\n'
        '[player]\nplayer_name = "Ada"\nlobby_url = "https://lobby.example/x"\n\n'
        '[disc]\ndisc_selected = 2\ndisc_path = "../games/disc2.cue"\n')
    put("settings_toml", "seed-empty.toml", "")
    put("settings_toml", "seed-broken.toml", "[video\nscale = = 2\n")
    put("settings_toml", "seed-wrong-types.toml", '[video]\nscale = "big"\nfullscreen = 1\n')
    put("settings_toml", "seed-turbo.toml", "[system]\nturbo_loads = true\nfast_boot = true\n")

    def options(toml, saved):
        t = toml.encode()
        return struct.pack("<H", len(t)) + t + saved.encode()
    put("game_options", "seed-two-options.bin", options(
        '[[option]]\nname = "sound"\naddr = "0x800F0000"\nsize = 1\nmin = 0\nmax = 2\n\n'
        '[[option]]\nname = "vibration"\naddr = "0x800F0002"\nsize = 2\ninit_store_pc = "0x80012345"\n',
        "version=1\nsound=2\nvibration=1\n"))
    put("game_options", "seed-no-file.bin", options('[[option]]\nname = "a"\naddr = "0x80000010"\n', ""))
    put("game_options", "seed-bad-size.bin", options('[[option]]\nname = "a"\naddr = "0x80000010"\nsize = 3\n', ""))
    put("game_options", "seed-garbage-saved.bin", options('[[option]]\nname = "a"\naddr = "0x80000010"\n',
                                                          "a=99999999999999\n=\nname\n\x00\xff"))

    put("keybinds_ini", "seed-typical.ini",
        "[player1]\nup = W\ndown = S\nleft = A\nright = D\ncross = K\ncircle = L\n"
        "start = Return\nselect = Backspace\nup.secondary = Up\n\n[player2]\ncross = Mouse1\n")
    put("keybinds_ini", "seed-empty.ini", "")
    put("keybinds_ini", "seed-odd.ini", "[player9]\nup=\n=K\n[player1\ncross = 999\ncircle = NoSuchKey\n\xff\xfe\n")


def cards():
    card = bytearray(131072)
    card[0:2] = b"MC"
    for n in range(1, 16):
        card[n * 128] = 0xA0
        card[n * 128 + 8] = card[n * 128 + 9] = 0xFF
    for n in range(16, 36):
        card[n * 128:n * 128 + 4] = b"\xff" * 4
        card[n * 128 + 8] = card[n * 128 + 9] = 0xFF
    for n in range(36):
        x = 0
        for b in card[n * 128:n * 128 + 127]:
            x ^= b
        card[n * 128 + 127] = x
    card[63 * 128:64 * 128] = card[0:128]
    card[64 * 128:] = b"\xff" * (131072 - 64 * 128)
    put("memcard_file", "seed-blank.mcd", bytes(card))
    put("memcard_file", "seed-with-trailer.mcd", bytes(card) + b"TRAILER" * 8)
    put("memcard_file", "seed-short.mcd", bytes(card[:4096]))

    def sio(*ops):
        return bytes(b for op in ops for b in op)
    sel = lambda slot=0: bytes([1, slot])
    send = lambda *bs: b"".join(bytes([5, b]) for b in bs)
    read_cmd = sel() + send(0x81, ord("R"), 0, 0, 1, 0, 0, 0, 0, 0) + send(*([0] * 132)) + bytes([3, 4, 0, 0, 0])
    write_cmd = sel() + send(0x81, ord("W"), 0, 0, 1) + send(*range(128)) + send(0x55, 0, 0, 0) + bytes([0, 0, 0])
    ident = sel() + send(0x81, ord("S"), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) + bytes([0, 0, 0])
    put("memcard_protocol", "seed-read-frame.bin", read_cmd)
    put("memcard_protocol", "seed-write-frame.bin", write_cmd)
    put("memcard_protocol", "seed-identify.bin", ident)
    put("memcard_protocol", "seed-pad-then-card.bin", sel() + send(0x01, 0x42, 0, 0, 0) + bytes([0, 0, 0]) + read_cmd)
    put("memcard_protocol", "seed-slot2.bin", sel(1) + send(0x81, ord("R"), 0, 0, 0) + bytes([2, 255, 3]))


def gpu():
    def stream(words, scale=0):
        out = bytearray([scale])
        for tag, w in words:
            out += bytes([tag]) + struct.pack("<I", w)
        return bytes(out)
    gp0 = lambda *ws: [(3, w) for w in ws]
    gp1 = lambda *ws: [(0, w) for w in ws]
    setup = gp1(0x00000000, 0x03000000, 0x05000000, 0x06C60260, 0x07040010, 0x08000001) + \
        gp0(0xE1000600, 0xE3000000, 0xE4077E7F, 0xE5000000, 0xE6000000)
    tri = gp0(0x20FF0000, 0x00000000, 0x00000040, 0x00400000)
    gour = gp0(0x38FF0000, 0x00000000, 0x0000FF00, 0x00000040, 0x000000FF, 0x00400000, 0x00FFFFFF, 0x00400040)
    tex = gp0(0x2C808080, 0x00100010, 0x7FC00000, 0x00100050, 0x00000040, 0x00500010, 0x00004000, 0x00500050, 0x00004040)
    rect = gp0(0x64808080, 0x00200020, 0x7FC00000, 0x00100010, 0x60123456, 0x00300030, 0x00080008)
    lines = gp0(0x48FFFFFF, 0x00000000, 0x00100010, 0x00200005, 0x55555555, 0x5000FF00, 0x00000000, 0x00FF0000, 0x00200020)
    upload = gp0(0xA0000000, 0x00000000, 0x00020004) + gp0(*range(0x1000, 0x1004))
    copy = gp0(0x80000000, 0x00000000, 0x00100010, 0x00040004)
    read = gp0(0xC0000000, 0x00000000, 0x00020002) + [(1, 0), (1, 0), (2, 0)]
    fill = gp0(0x02112233, 0x00000000, 0x00200040)
    put("gpu_stream", "seed-primitives.bin", stream(setup + fill + tri + gour + tex + rect + lines))
    put("gpu_stream", "seed-transfers.bin", stream(setup + upload + copy + read, 1))
    put("gpu_stream", "seed-display-modes.bin", stream(gp1(0x08000037, 0x05000400, 0x06C60260, 0x07049025, 0x10000007, 0x09000001, 0x01000000, 0x02000000, 0x04000002) + tri))
    put("gpu_stream", "seed-unknown-gp1.bin", stream(gp1(0x40000000) + tri[:2]))
    put("gpu_stream", "seed-offscreen.bin", stream(setup + gp0(0xE5000000 | (1023 << 0) | (1023 << 11)) + gp0(0x28FFFFFF, 0x03FF03FF, 0x7C007C00, 0x03FF7C00, 0x7C0003FF)))

    dma = bytearray(253)
    struct.pack_into("<I", dma, 84, 0x07654321)
    put("dma_state", "seed-reset.bin", bytes(dma))
    # An MDEC-in burst of 2^32 - 1 words: length, remaining and the granted cycles all at the top.
    burst = bytearray(dma)
    struct.pack_into("<I", burst, 84, 0x0FFFFFFF)
    struct.pack_into("<III", burst, 0, 0x100000, 0, 0x01000201)  # MADR in zeroed RAM
    burst[92] = burst[93] = 1
    struct.pack_into("<IIII", burst, 94, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    put("dma_state", "repro-mdec-in-burst-of-2-32-words.bin", bytes(burst))
    back = bytearray(dma)
    struct.pack_into("<I", back, 84, 0x0FFFFFFF)
    struct.pack_into("<III", back, 0, 0x1000, 0x00010004, 0x01000203)
    back[92] = back[93] = 1
    struct.pack_into("<IIII", back, 94, 4, 0, 100, 0)
    put("dma_state", "seed-step-back-nothing-left.bin", bytes(back))

    mdec = bytearray(340)
    struct.pack_into("<I", mdec, 0, 2)
    struct.pack_into("<Q", mdec, 332, 0xFFFFFFFFFFFFFFFF)
    put("mdec_state", "seed-idle.bin", bytes(mdec))
    v1 = bytearray(mdec)
    struct.pack_into("<I", v1, 0, 1)
    struct.pack_into("<Q", v1, 332, 1000)
    put("mdec_state", "seed-version-1.bin", bytes(v1))
    queued = bytearray(mdec)
    struct.pack_into("<II", queued, 324, 4, 8)
    struct.pack_into("<I", queued, 48, 2)
    put("mdec_state", "seed-queued.bin", bytes(queued) + b"\x01\x02" * 4 + bytes(range(8)))
    over = bytearray(mdec)
    struct.pack_into("<II", over, 324, 0x400001, 0)
    put("mdec_state", "seed-too-many-halfwords.bin", bytes(over))


def setup_texts():
    # Launch records of the hand-off query (a disc name, when given, is a file in the scratch
    # folder) and SYSTEM.CNF boot entries.
    records = {
        "identity": '{"handoff_query": "identity"}',
        "identity-disc": '{"handoff_query":"identity","handoff_disc":"missing.cue"}',
        "settle": '{"handoff_query":"settle","handoff_seat":"1","handoff_room":"r1",'
                  '"handoff_player_id":"p\\"q","handoff_lobby_url":"wss://lobby.invalid"}',
        "settle-no-seat": '{"handoff_query":"settle","handoff_seat":7}',
        "escapes": '{"handoff_query":"ident\\ity\\n","handoff_disc":"a\\tb"}',
        "unterminated": '{"handoff_query":"identity',
        "long-query": '{"handoff_query":"' + "q" * 40 + '"}',
    }
    for name, text in records.items():
        put("launch_record", "seed-%s.json" % name, text)
    cnfs = {
        "boot": "BOOT = cdrom:\\GAME_001.23;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFFF0\r\n",
        "folders": "BOOT=cdrom:/GAME/MAIN.EXE",
        "capitals": "BOOT = CDROM:\\\\SLUS_000.01;1",
        "long": "BOOT = cdrom:\\" + "A" * 80 + "\\B.EXE;1",
        "no-entry": "TCB = 4\n",
        "nul": "BOOT = cdrom:\\A\0B.EXE",
    }
    for name, text in cnfs.items():
        put("system_cnf", "seed-%s.txt" % name, text)

# ---- Mod packages ---------------------------------------------------------------------------

def mods():
    import hashlib
    # The harness writes these beside manifest.toml (fuzz_manifest_toml.cpp).
    payload_sha = hashlib.sha256(b"corvael overlay payload\n").hexdigest()
    sha = "a" * 64
    head = lambda fv, extra="": ('format_version = %d\nid = "demo"\nversion = "1.2.3-rc.1"\nname = "Demo"\n%s'
                                 '[[target]]\ngame_id = "tollivant"\ndisc_sha256 = "%s"\n' % (fv, extra, sha))
    plain_feats = '[[feature]]\nid = "f"\nname = "F"\n[[feature]]\nid = "g"\nname = "G"\n'
    feats = plain_feats + 'channel = "developer"\n'
    opts = ('[[option]]\nfeature = "f"\nid = "n"\nlabel = "N"\ntype = "integer"\nmin = 0\nmax = 250\nstep = 5\n'
            'default = 10\n'
            '[[option]]\nfeature = "f"\nid = "m"\nlabel = "M"\ntype = "integer"\nmin = 0\nmax = 250\ndefault = 20\n'
            '[[option]]\nfeature = "f"\nid = "on"\nlabel = "On"\ntype = "boolean"\ndefault = "true"\n'
            '[[option]]\nfeature = "f"\nid = "c"\nlabel = "C"\ntype = "choice"\ndefault = "a"\ndisabled_by = "on"\n'
            'choice = [{value = "a", label = "A"}, {value = "b", label = "B"}]\n')
    put("manifest_toml", "seed-legacy-minimal.toml",
        'format_version = 1\nid = "old"\nversion = "1.0.0"\nname = "Old"\n[[target]]\ngame_id = "tollivant"\n')
    put("manifest_toml", "seed-legacy-derived-disc.toml", head(4) +
        '[[option]]\nid = "lang"\nlabel = "L"\ntype = "choice"\ndefault = "en"\n'
        'choice = [{value = "en", label = "E"}, {value = "fr", label = "F"}]\n'
        '[[patch]]\ntarget = "disc"\noffset = 2350\nexpected = "00 00"\nreplace = "01_02"\nwhen_option = "lang"\n'
        'when_value = "fr"\n'
        '[[derived_disc]]\npatch = "patch.vcdiff"\npatch_sha256 = "%s"\noutput_sha256 = "%s"\noutput_size = 4096\n'
        'when = {lang = "fr"}\n' % (sha, sha))
    put("manifest_toml", "seed-features-options.toml", head(6,
        'author = "Ann"\nsource_url = "https://example.org"\nconflicts = ["other"]\n'
        '[[author_link]]\nname = "Site"\nurl = "http://example.org"\n') +
        '[[dependency]]\nid = "base"\nversion = "^1.2.0"\n' + feats + opts +
        '[[constraint]]\nfeature = "f"\nkind = "ordered_integer"\ndirection = "nondecreasing"\noptions = ["n", "m"]\n')
    put("manifest_toml", "seed-resources-requirements.toml", head(9, 'prepare = "maker"\n') + feats + opts +
        '[[resource]]\nfeature = "f"\nid = "donor"\nlabel = "Donor"\nformat = "psx-disc"\nsize = 1000\n'
        'sha256 = "%s"\ninput_only = true\nshared_source = "donor-disc"\n'
        '[[resource]]\nfeature = "g"\nid = "tex"\nlabel = "Textures"\nformat = "folder"\ndefault = "tex"\n'
        '[[constraint]]\nfeature = "g"\nkind = "requires_feature"\nrequires_feature = "f"\nrequires_option = "on"\n'
        'requires_value = "true"\n'
        '[[requirement]]\nfeature = "f"\npackage = "base"\nrequires_feature = "core"\nversion = ">=1.0.0"\n'
        'when = {on = "true"}\n' % sha)
    put("manifest_toml", "seed-patches.toml", head(4) + plain_feats + opts +
        '[[patch]]\nfeature = "f"\ntarget = "main_exe"\naddress = 0x80010000\nexpected = "1200083C 56340835"\n'
        'replace_from = {option = "n", encoding = "mips_lui_ori_u32", omit_when_default = true}\n'
        '[[patch]]\nfeature = "f"\ntarget = "main_exe"\naddress = 0x80010010\nexpected = "1200083C 56340835 00000000"\n'
        'fields = [{option = "m", encoding = "mips_lui_ori_u32"}, {offset = 2, option = "m", encoding = "u8"},\n'
        '          {offset = 8, replace = "ff"}, {offset = 10, option = "n", encoding = "u16le", addend = 5}]\n'
        'when_integer = {option = "n", op = "eq", value = 25}\n'
        '[[patch]]\nfeature = "f"\ntarget = "disc_user"\noffset = 2046\nexpected = "0000"\n'
        'replace_from = {option = "m", encoding = "u8", offset = 1, addend = -0}\norder = -1\n')
    put("manifest_toml", "seed-overlays-plugins.toml", head(10) + feats + opts +
        '[[resource]]\nfeature = "f"\nid = "donor"\nlabel = "Donor"\nsize = 1000\nsha256 = "%s"\n'
        '[[overlay]]\nfeature = "f"\ntarget = "disc_raw"\noffset = 0\nfile = "./payload.bin"\nsha256 = "%s"\n'
        'when_feature = {package = "base", feature = "core", enabled = false}\n'
        '[[overlay]]\nfeature = "f"\ntarget = "disc_user"\noffset = 4096\nresource = "donor"\nresource_offset = 10\n'
        'size = 990\nsha256 = "%s"\nexpected_sha256 = "%s"\nwhen = {c = "b"}\n'
        '[[plugin]]\nfeature = "g"\nid = "hud"\nnetplay = "local_view"\n'
        '[[plugin]]\nfeature = "f"\nid = "hud"\norder = 3\nwhen_option = "on"\nwhen_value = "false"\n'
        % (sha, payload_sha, sha, sha))
    # Refusals the tests craft: one of each kind of check.
    put("manifest_toml", "seed-exe-patch-on-io-register.toml", head(1) +
        '[[patch]]\ntarget = "main_exe"\naddress = 0x1F801070\nexpected = "00000000"\nreplace = "ffffffff"\n')
    put("manifest_toml", "seed-exe-patch-top-of-space.toml", head(1) +
        '[[patch]]\ntarget = "main_exe"\naddress = 0xFFFFFFFC\nexpected = "0000000000"\nreplace = "0000000000"\n')
    put("manifest_toml", "seed-overlay-checksum-off.toml", head(1) + plain_feats +
        '[[overlay]]\nfeature = "f"\ntarget = "disc_raw"\noffset = 0\nfile = "payload.bin"\nsha256 = "%s"\n'
        % (payload_sha[:-1] + ("0" if payload_sha[-1] != "0" else "1")))
    put("manifest_toml", "seed-traversing-version.toml",
        'format_version = 1\nid = "a"\nversion = "1.0.0-x/../../y"\nname = "A"\n[[target]]\ngame_id = "t"\n')
    put("manifest_toml", "seed-lui-into-zero.toml", head(3) + opts.replace('feature = "f"\n', '') +
        '[[patch]]\ntarget = "main_exe"\naddress = 0x80010000\nexpected = "1200003C 56340034"\n'
        'replace_from = {option = "n", encoding = "mips_lui_ori_u32"}\n')
    put("manifest_toml", "seed-deep-arrays.toml", head(1) + "x = " + "[" * 80 + "]" * 80 + "\n")
    put("manifest_toml", "seed-deep-dotted-key.toml", head(1) + "a" + ".a" * 70 + " = 1\n")
    put("manifest_toml", "seed-not-utf8.toml", head(1).encode() + b"k = 'a\xff'\n'\xc3' = 1\n")
    put("manifest_toml", "seed-syntax.toml", head(1) + "[[feature]\nid = = \n")
    put("manifest_toml", "seed-empty.toml", "")

    for name, text in [
            ("seed-caret.txt", "1.5.0\n^1.2.0"), ("seed-prerelease.txt", "1.2.3-alpha.10\n<1.2.3-alpha.9"),
            ("seed-text.txt", "abc\n>= 1.0.0"), ("seed-leading-zero.txt", "01.2.3\n1.2.3"),
            ("seed-integer.txt", "9223372036854775807\n-5"), ("seed-path.txt", "1.0.0-x/../y\na/../b"),
            ("seed-hex.txt", "0.0.0\nDE ad_BE ef"), ("seed-empty.txt", "")]:
        put("version_range", name, text)


def mod_state():
    # state.toml: the selection file of a mods root (fuzz_mod_state.cpp).
    put("mod_state", "seed-full.toml",
        'format_version = 2\n\n[sources]\n"donor-disc" = "/discs/a \\"b\\".bin"\n'
        '\n[[package]]\nid = "feat"\nversion = "1.0.0"\n'
        '\n[[package]]\nid = "old"\nenabled = true\n[package.values]\n"lang" = "fr"\n"n" = "-2"\n'
        '\n[[feature]]\npackage_id = "feat"\nid = "f"\nenabled = true\n[feature.values]\n"o" = "x"\n'
        '[feature.resources]\n"tex" = "C:\\\\tex\\u0001"\n')
    put("mod_state", "seed-version-1.toml",
        'format_version = 1\n[[package]]\nid = "a"\nenabled = "yes"\nversion = 3\n[package.values]\nb = true\n'
        'i = -9223372036854775808\n[[feature]]\nid = 5\n')
    put("mod_state", "seed-scalars.toml",
        'format_version = 2\nunknown = {a = 1}\n[[feature]]\npackage_id = "new"\nid = "f"\nenabled = false\n'
        '[feature.values]\nv = 7\nw = "\\t\\r\\n"\n[[package]]\nid = "new"\n[[package]]\nid = "new"\nenabled = true\n')
    # Refusals: one of each.
    put("mod_state", "seed-format-3.toml", 'format_version = 3\n[[package]]\nid = "a"\n')
    put("mod_state", "seed-float-value.toml", 'format_version = 2\n[[package]]\nid = "a"\n[package.values]\nx = 3.5\n')
    put("mod_state", "seed-bad-source.toml", 'format_version = 2\n[sources]\n"Bad Id" = "/x"\n')
    put("mod_state", "seed-feature-enabled-text.toml",
        'format_version = 2\n[[feature]]\npackage_id = "a"\nid = "f"\nenabled = "yes"\n')
    put("mod_state", "seed-resource-not-text.toml",
        'format_version = 2\n[[feature]]\npackage_id = "a"\nid = "f"\nenabled = true\n[feature.resources]\nr = 1\n')
    put("mod_state", "seed-package-not-table.toml", 'format_version = 2\npackage = [1, 2]\n')
    put("mod_state", "seed-deep.toml", 'format_version = 2\nx = ' + '[' * 90 + ']' * 90 + '\n')
    put("mod_state", "seed-not-utf8.toml", b'format_version = 2\n[sources]\ndisc = "\xff"\n')
    put("mod_state", "seed-empty.toml", "")


def zip_archive(entries, count=None, comment=b"", tail=b""):
    """A ZIP built field by field: entries are (name, data, method, crc, declared size, flags)."""
    import zlib
    out, central = b"", b""
    for name, data, method, crc, size, flags in entries:
        name = name.encode() if isinstance(name, str) else name
        data = data.encode() if isinstance(data, str) else data
        if method == 8:
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            payload = c.compress(data) + c.flush()
        else:
            payload = data
        crc = zlib.crc32(data) if crc is None else crc
        size = len(data) if size is None else size
        local = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0, crc, len(payload), size, len(name), 0)
        out += name + payload
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0, crc, len(payload), size,
                               len(name), 0, 0, 0, 0, 0, local) + name
    n = len(entries) if count is None else count
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), len(out), len(comment))
    return out + central + end + comment + tail


def package_zip():
    # Package archives for install_package_archive (fuzz_package_zip.cpp).
    manifest = ('format_version = 9\nid = "pack"\nversion = "1.0.0"\nname = "P"\n[[target]]\ngame_id = "tollivant"\n'
                '[[feature]]\nid = "f"\nname = "F"\ndefault_enabled = true\n')
    m = ("manifest.toml", manifest, 8, None, None, 0)
    put("package_zip", "seed-good.zip", zip_archive(
        [("data/", "", 0, None, None, 0), ("data\\a.bin", "stored bytes", 0, None, None, 0), m,
         ("x/../b.txt", "b" * 200, 8, None, None, 0)], comment=b"comment"))
    put("package_zip", "seed-empty-end-record.zip", zip_archive([]))
    put("package_zip", "seed-bad-crc.zip", zip_archive([m, ("a.bin", "data", 8, 0x1234, None, 0)]))
    put("package_zip", "seed-traversal.zip", zip_archive([m, ("a\\..\\..\\b", "x", 0, None, None, 0)]))
    put("package_zip", "seed-absolute.zip", zip_archive([m, ("/etc/x", "x", 0, None, None, 0)]))
    put("package_zip", "seed-short-inflate.zip", zip_archive([m, ("a.bin", "hello " * 9, 8, None, 55, 0)]))
    put("package_zip", "seed-long-inflate.zip", zip_archive([m, ("a.bin", "hello " * 9, 8, None, 53, 0)]))
    put("package_zip", "seed-stored-size.zip", zip_archive([m, ("a.bin", "data", 0, None, 3, 0)]))
    put("package_zip", "seed-encrypted.zip", zip_archive([m, ("a.bin", "data", 0, None, None, 1)]))
    put("package_zip", "seed-too-many.zip", zip_archive([], count=4097))
    put("package_zip", "seed-huge-declared.zip", zip_archive([("a.bin", "", 0, None, 0x7FFFFFFF, 0), m]))
    put("package_zip", "seed-bad-manifest.zip", zip_archive([("manifest.toml", "id = 3\n", 8, None, None, 0)]))
    put("package_zip", "seed-traversal-version.zip", zip_archive(
        [("manifest.toml", manifest.replace('"1.0.0"', '"1.0.0-x/../../../../y"'), 8, None, None, 0)]))
    put("package_zip", "seed-truncated.zip", zip_archive([m])[:-30])
    put("package_zip", "seed-21-bytes.zip", b"PK\x05\x06" + b"\0" * 17)


def netplay_mod_options():
    # The option text of a netplay mod plan for the feature "speed" (fuzz_netplay_mod_options.cpp).
    for name, text in [("two-entries", "other=a~1,speed=mode~fast"), ("three-items", "speed=mode~fast+level~3+on~true"),
                       ("malformed", "speed=~1"), ("empty-item", "speed=mode~fast++level~3"),
                       ("refused-after-one", "speed=level~2+mode~warp"), ("skipped-entries", "speed=,speed,speed=level~9+,"),
                       ("empty-value", "speed=mode~")]:
        put("netplay_mod_options", "seed-%s.txt" % name, text)


def resident_pack_bytes(files, derived, blobs, data, key=bytes(range(32)), version=1):
    """A resident pack: files (lba, size, stored, matched, blob), derived (file, kind, tag, blob),
    blobs (offset, size) whose digests are taken over data."""
    import hashlib
    head = b"PSXRES01" + struct.pack("<IIII", version, len(files), len(derived), len(blobs)) + key
    head += struct.pack("<Q", len(data))
    for f in files:
        head += struct.pack("<IIIII", *f)
    for file, kind, tag, blob in derived:
        head += struct.pack("<II", file, kind) + tag + struct.pack("<I", blob)
    for offset, size in blobs:
        head += struct.pack("<QII", offset, size, 0) + hashlib.sha256(data[offset:offset + size]).digest()
    return head + hashlib.sha256(head).digest() + data


def resident_pack():
    # Resident pack files for load_resident_pack (fuzz_resident_pack.cpp).
    sector = b"\x5a" * 2048
    data = sector + b"\0" * 0 + b"\x09\x08\x07\x06\x05"
    good = resident_pack_bytes([(24, 2000, 2048, 1, 0), (30, 2048, 2048, 0, 0)], [(1, 77, b"\x01\x02\x03" + b"\0" * 13, 1)],
                               [(0, 2048), (2048, 5)], data)
    put("resident_pack", "seed-two-files-shared-blob.pack", good)
    put("resident_pack", "seed-empty.pack", resident_pack_bytes([], [], [], b""))
    put("resident_pack", "seed-version-2.pack", resident_pack_bytes([], [], [], b"", version=2))
    put("resident_pack", "seed-stored-4096.pack", resident_pack_bytes([(0, 2048, 4096, 0, 0)], [], [(0, 2048)], sector))
    put("resident_pack", "seed-size-0.pack", resident_pack_bytes([(0, 0, 2048, 0, 0)], [], [(0, 2048)], sector))
    put("resident_pack", "seed-blob-past-data.pack", resident_pack_bytes([], [], [(2040, 16)], sector[:2048]))
    put("resident_pack", "seed-derived-bad-file.pack", resident_pack_bytes([(0, 1, 2048, 0, 0)], [(5, 0, b"\0" * 16, 0)],
                                                                          [(0, 2048)], sector))
    broken = bytearray(good)
    broken[96 + 20 * 2 + 28 + 48 * 2 + 10] ^= 1
    put("resident_pack", "seed-data-byte-changed.pack", bytes(broken))
    put("resident_pack", "seed-64-bytes.pack", good[:64])
    huge = bytearray(good[:64])
    huge[12:24] = struct.pack("<III", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    put("resident_pack", "seed-huge-counts.pack", bytes(huge) + b"\0" * 64)


# ---- The launcher's files and pictures, and .m3u playlists ----

def png(width, height, rows):
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB; rows begin with a filter byte
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def launcher_inputs():
    put("m3u_playlist", "seed-two-discs.m3u", "# discs\nGame (Disc 1).cue\r\n\nGame (Disc 2).cue\n")
    put("m3u_playlist", "seed-absolute-and-nine.m3u", "/abs/Game (Disc 1).cue\n" + "".join("D%d.cue\n" % i for i in range(9)))
    put("m3u_playlist", "repro-line-over-1099-bytes.m3u", "Game (Disc 1).cue\n" + "x" * 1200 + "\nGame (Disc 2).cue\n")
    put("network_settings", "seed-three-keys.txt",
        "lobby_url=https://lobby.example.invalid/\npreferred_ip=192.0.2.7\npreferred_port=7777\n")
    put("network_settings", "seed-crlf-empty-and-long.txt",
        "lobby_url=\r\npreferred_ip=" + "9" * 100 + "\r\npreferred_port=12345678901234567890\nother=1\n=x\n")
    put("launcher_picture", "seed-rgb-4x3.png", png(4, 3, b"".join(b"\0" + bytes(range(y * 12, y * 12 + 12)) for y in range(3))))
    # Headers alone that claim huge pictures: refused before any decode.
    put("launcher_picture", "seed-claims-20000-a-side.png", png(20000, 1, b"\0" * 4)[:33])
    put("launcher_picture", "seed-claims-16384-square.png", png(16384, 16384, b"\0" * 4)[:33])
    put("launcher_picture", "seed-not-a-picture.png", b"GIF8")
    # A few bytes whose chunk lengths claim far more than the file holds: the decoder would
    # reserve the claimed length before finding the bytes missing.
    for name, data in png_chunk_claims().items():
        put("launcher_picture", name, data)
        put("hd_image", name, data)


def lobbyd_accounts():
    key = "0123456789abcdef" * 4
    put("lobbyd_accounts", "seed-two-accounts.txt",
        "corvael-lobbyd accounts 1\n# operator's note\n\nana Ana pbkdf2-sha256$600000$c2FsdA$aGFzaA " + key + "\n"
        "bo bo -\n")
    put("lobbyd_accounts", "seed-eight-keys.txt", "corvael-lobbyd accounts 1\ncy Cy - " + " ".join([key] * 8) + "\n")
    put("lobbyd_accounts", "seed-not-an-account.txt", "corvael-lobbyd accounts 1\nana Ana md5$x\n")
    put("lobbyd_accounts", "seed-other-header.txt", "corvael-lobbyd accounts 2\nana Ana -\n")
    put("lobbyd_accounts", "seed-crlf.txt", "corvael-lobbyd accounts 1\r\nana Ana -\r\n")
    put("lobbyd_accounts", "seed-empty.txt", "")


def png_chunk_claims():
    import zlib

    def chunk(kind, body, length=None):
        size = len(body) if length is None else length
        return struct.pack(">I", size) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    sig = b"\x89PNG\r\n\x1a\n"
    ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 3, 8, 6, 0, 0, 0))
    rows = zlib.compress(b"".join(b"\0" + bytes(16) for _ in range(3)))
    return {
        # 101 bytes: a 4 x 3 header, then an IDAT chunk that claims nearly 2 GiB.
        "repro-idat-claims-2-gib.png": (sig + ihdr + struct.pack(">I", 0x7FFFFF00) + b"IDAT" + bytes(60))[:101],
        "repro-second-idat-claims-1-gib.png": sig + ihdr + chunk(b"IDAT", rows) + struct.pack(">I", 0x40000000) + b"IDAT" + bytes(16),
        "repro-text-claims-1-gib.png": sig + ihdr + struct.pack(">I", 0x40000000) + b"zTXt" + bytes(16),
        "repro-length-over-2-gib.png": sig + ihdr + struct.pack(">I", 0x80000010) + b"IDAT" + bytes(16),
        "repro-no-iend.png": sig + ihdr + chunk(b"IDAT", rows),
    }


if __name__ == "__main__":
    for r in ["cue_sheet", "disc_image", "iso9660", "disc_probe", "chd", "psx_exe", "bios_image",
              "game_toml", "settings_toml", "game_options", "program_profile", "keybinds_ini",
              "memcard_file", "memcard_protocol", "gpu_stream", "gpu_state", "dma_state", "mdec_state",
              "drive_state", "sio_state", "spu_state", "launch_record", "system_cnf",
              "knet_datagram", "knet_host_port", "knet_ice_candidate", "knet_ice_strip",
              "manifest_toml", "version_range", "mod_state"]:
        os.makedirs(os.path.join(CORPUS, r), exist_ok=True)
    discs()
    exes_and_bios()
    configs()
    cards()
    gpu()
    setup_texts()
    network()
    mods()
    mod_state()
    package_zip()
    netplay_mod_options()
    resident_pack()
    launcher_inputs()
    lobbyd_accounts()
