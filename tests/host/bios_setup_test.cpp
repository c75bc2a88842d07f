// BIOS set-up on real files: the search for the usual names, name keys and entry resolution,
// validation, bios.cfg, the start-up choice and its notices, the netplay BIOS, and the launcher's
// status line, preparation job and offer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bios_backend.h"
#include "core/bios_image.h"
#include "core/hash.h"
#include "host/bios_setup.h"
#include "host/cmdline.h"
#include "support/host_program.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using corvael_test::TempDir;

namespace {

// A 512 KiB image whose bytes depend on seed (so that different seeds give different CRC-32s),
// beginning with reset code (a COP0 status write) as a BIOS does.
std::vector<uint8_t> image(uint8_t seed, size_t size = 524288) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = (uint8_t)(i * 7 + seed);
  const uint8_t mtc0_status[4] = {0x00, 0x60, 0x80, 0x40};  // mtc0 $zero, $12
  if (size >= 4) std::memcpy(v.data(), mtc0_status, 4);
  return v;
}

void put(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(corvael_test::write_file(p.string(), bytes.data(), bytes.size())) << p;
}

// A program folder "prog" inside a temporary root, registered as the running program, headless
// (notices go to standard error only), the built-in BIOS allowed.
struct Program {
  TempDir root;
  fs::path dir = fs::path(root.path()) / "prog";
  corvael_test::RegisteredProgram registered{dir};
  std::string& program = registered.program;
  fs::path at(const std::string& rel) const { return dir / rel; }
  fs::path above(const std::string& rel) const { return fs::path(root.path()) / rel; }
};

// Runs fn with standard error captured.
template <class F>
std::string stderr_of(F fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

TEST(BiosSearch, UsualNamesInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> files;  // "prog/..." or "up/..." (the parent), size
    std::string expect;                                 // "" = none found
  };
  const std::vector<Case> cases = {
      {"bios folder before the folder itself", {{"prog/SCPH1001.BIN", 524288}, {"prog/bios/SCPH1001.BIN", 524288}},
       "prog/bios/SCPH1001.BIN"},
      {"lower-case name before the dashed one",
       {{"prog/bios/SCPH-1001.BIN", 524288}, {"prog/bios/scph1001.bin", 524288}}, "prog/bios/scph1001.bin"},
      {"own level before the parent", {{"up/bios/SCPH1001.BIN", 524288}, {"prog/firmware/scph-1001.bin", 524288}},
       "prog/firmware/scph-1001.bin"},
      {"the parent when the own level has none", {{"up/corvael/bios/SCPH-1001.BIN", 524288}},
       "up/corvael/bios/SCPH-1001.BIN"},
      {"a short file is passed over", {{"prog/bios/SCPH1001.BIN", 524287}, {"prog/system/SCPH1001.BIN", 524288}},
       "prog/system/SCPH1001.BIN"},
      {"only the four names", {{"prog/bios/Scph1001.bin", 524288}, {"prog/bios/SCPH1001.bin", 524288},
                               {"prog/bios/SCPH1002.BIN", 524288}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    for (const auto& [rel, size] : c.files) {
      const bool up = rel.rfind("up/", 0) == 0;
      put(up ? p.above(rel.substr(3)) : p.at(rel.substr(5)), image(1, size));
    }
    const fs::path found = find_bios_image(p.program.c_str());
    if (c.expect.empty()) {
      // The search climbs past the temporary root; nothing below it may be found.
      EXPECT_NE(found.string().rfind(p.root.path(), 0), 0u) << found;
    } else {
      const bool up = c.expect.rfind("up/", 0) == 0;
      EXPECT_EQ(found, up ? p.above(c.expect.substr(3)) : p.at(c.expect.substr(5)));
    }
  }
}

TEST(BiosSearch, TheBuiltInImageIsNotARetailImage) {
  Program p;
  put(p.at("bios/corvael-boot.bin"), image(9));
  put(p.at("SCPH1001.BIN"), image(9));  // a copy of the built-in image under a retail name
  put(p.above("SCPH1001.BIN"), image(3));
  bios_note_builtin_image(builtin_bios_image(p.program.c_str()));
  EXPECT_EQ(validate_bios_image(p.at("SCPH1001.BIN")), bios_backend_builtin());
  EXPECT_EQ(find_bios_image(p.program.c_str()), p.above("SCPH1001.BIN"));
}

TEST(BiosSearch, NameKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my-bios.BIN", "BIOS"},       {"SCPH-1001.BIN", "1001"}, {"bios-scph1001.rom", "SCPH1001"},
      {"scph1001", "SCPH1001"},      {"dir/SCPH1001.BIN", "SCPH1001"}, {".bin", ".BIN"},
      {"a.b.rom", "A.B"},            {"..", ".."},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(bios_name_key(name), key) << name;
}

TEST(BiosSearch, EntriesResolveToAFileThatExists) {
  Program p;
  put(p.at("bios/scph1001.rom"), image(1));
  put(p.above("corvael-v4/bios/openbios.bin"), image(2));
  const fs::path old_cwd = fs::current_path();
  fs::current_path(p.dir);
  // Same name key below the current directory's "bios" folder.
  EXPECT_EQ(resolve_bios_path("SCPH1001.BIN", p.program.c_str()), p.at("bios/scph1001.rom"));
  fs::current_path(p.root.path());
  // An existing entry is made absolute; a relative one is found beside the program.
  EXPECT_EQ(resolve_bios_path("prog/bios/scph1001.rom", p.program.c_str()), p.at("bios/scph1001.rom"));
  EXPECT_EQ(resolve_bios_path("bios/scph1001.rom", p.program.c_str()), p.at("bios/scph1001.rom"));
  fs::current_path(old_cwd);
  // Only under "corvael-v4" in an ancestor of the program folder.
  EXPECT_EQ(resolve_bios_path("bios/openbios.bin", p.program.c_str()), p.above("corvael-v4/bios/openbios.bin"));
  EXPECT_EQ(resolve_bios_path("bios/nowhere.bin", p.program.c_str()), fs::path("bios/nowhere.bin"));
  EXPECT_EQ(resolve_bios_path("", p.program.c_str()), fs::path());
}

TEST(BiosValidate, SizeDecidesBeforeTheFileIsRead) {
  Program p;
  // A sparse 1 GiB file: no back end takes that size, so it is not read (the CRC stays untouched).
  const fs::path big = p.at("big.bin");
  put(big, {});
  fs::resize_file(big, uint64_t(1) << 30);
  uint32_t crc = 0xDEADBEEF;
  uint64_t size = 0;
  EXPECT_EQ(validate_bios_image(big, &crc, &size), nullptr);
  EXPECT_EQ(size, uint64_t(1) << 30);
  EXPECT_EQ(crc, 0xDEADBEEFu);

  put(p.at("short.bin"), image(1, 524287));
  EXPECT_EQ(validate_bios_image(p.at("short.bin"), &crc, &size), nullptr);
  EXPECT_EQ(size, 524287u);
  EXPECT_EQ(validate_bios_image(p.at("missing.bin")), nullptr);
  EXPECT_EQ(validate_bios_image(p.dir), nullptr);

  const std::vector<uint8_t> user = image(5);
  put(p.at("user.bin"), user);
  EXPECT_EQ(validate_bios_image(p.at("user.bin"), &crc, &size), bios_backend_user_image());
  EXPECT_EQ(crc, crc32_buffer(user.data(), user.size()));
  EXPECT_EQ(bios_backend_user_image()->descriptor->bundled, 0u);
}

TEST(BiosCfg, WritesRelativeInsideAbsoluteOutsideAndReadsBack) {
  Program p;
  const fs::path cfg = p.at("bios.cfg");
  ASSERT_TRUE(write_setup_cfg(p.program.c_str(), "bios.cfg", p.at("bios/SCPH1001.BIN")));
  EXPECT_EQ(corvael_test::read_text(cfg.string()), "bios/SCPH1001.BIN\n");
  ASSERT_TRUE(write_setup_cfg(p.program.c_str(), "bios.cfg", p.above("other/SCPH1001.BIN")));
  EXPECT_EQ(corvael_test::read_text(cfg.string()), p.above("other/SCPH1001.BIN").string() + "\n");
  ASSERT_TRUE(write_setup_cfg(p.program.c_str(), "bios.cfg", {}));
  EXPECT_EQ(corvael_test::read_text(cfg.string()), "\n");
  EXPECT_EQ(read_setup_cfg(p.program.c_str(), "bios.cfg"), fs::path());

  corvael_test::write_file(cfg.string(), "bios/SCPH1001.BIN\r\nignored\n");
  EXPECT_EQ(read_setup_cfg(p.program.c_str(), "bios.cfg"), p.at("bios/SCPH1001.BIN"));
  fs::remove(cfg);
  EXPECT_EQ(read_setup_cfg(p.program.c_str(), "bios.cfg"), fs::path());

  // A folder that cannot take the file: the failure is told, naming the file.
  const std::string gone = p.above("gone/corvael").string();
  const std::string err = stderr_of([&] { EXPECT_FALSE(save_bios_choice(gone.c_str(), p.at("x.bin"))); });
  EXPECT_NE(err.find("corvael: cannot save BIOS choice to " + p.above("gone/bios.cfg").string() + ": "),
            std::string::npos)
      << err;
}

TEST(BiosChoice, FirstStartAdoptsARetailImageUnderTheUsualNames) {
  Program p;
  put(p.at("bios/corvael-boot.bin"), image(1));
  put(p.at("bios/SCPH1001.BIN"), image(4));
  std::string err = stderr_of([&] { EXPECT_EQ(adopt_retail_bios(p.program.c_str()), p.at("bios/SCPH1001.BIN")); });
  EXPECT_EQ(err, "corvael: setup adopted retail BIOS " + p.at("bios/SCPH1001.BIN").string() + "\n");
  EXPECT_EQ(corvael_test::read_text(p.at("bios.cfg").string()), "bios/SCPH1001.BIN\n");
  // A remembered choice, even of the built-in BIOS (an empty line), is kept.
  ASSERT_TRUE(write_setup_cfg(p.program.c_str(), "bios.cfg", {}));
  EXPECT_EQ(adopt_retail_bios(p.program.c_str()), fs::path());
  EXPECT_EQ(corvael_test::read_text(p.at("bios.cfg").string()), "\n");
}

TEST(BiosChoice, FallsToTheImageBesideTheProgram) {
  Program p;
  put(p.at("bios/corvael-boot.bin"), image(1));
  EXPECT_EQ(choose_startup_bios("", p.program.c_str(), false), p.at("bios/corvael-boot.bin"));
  EXPECT_EQ(g_bios_current.backend, bios_backend_builtin());
  EXPECT_EQ(bios_setup_dir, p.dir.string());
  // The open-source build wins over the boot ROM; the host's default entry is not a user choice.
  put(p.at("bios/openbios.bin"), image(2));
  EXPECT_EQ(choose_startup_bios(default_bios_path, p.program.c_str(), false), p.at("bios/openbios.bin"));
  EXPECT_TRUE(activate_bios_image(p.at("bios/openbios.bin")));
  EXPECT_EQ(g_bios_current.backend, bios_backend_builtin());
}

TEST(BiosChoice, UserImageFromEntryOrBiosCfg) {
  Program p;
  put(p.at("bios/corvael-boot.bin"), image(1));
  put(p.at("bios/SCPH1001.BIN"), image(4));
  EXPECT_EQ(choose_startup_bios("bios/SCPH1001.BIN", p.program.c_str(), true), p.at("bios/SCPH1001.BIN"));
  EXPECT_EQ(g_bios_current.backend, bios_backend_user_image());
  EXPECT_TRUE(bios_backend_interprets());

  bios_backend_select(bios_backend_builtin());
  ASSERT_TRUE(write_setup_cfg(p.program.c_str(), "bios.cfg", p.at("bios/SCPH1001.BIN")));
  EXPECT_EQ(choose_startup_bios(default_bios_path, p.program.c_str(), false), p.at("bios/SCPH1001.BIN"));
  EXPECT_EQ(g_bios_current.backend, bios_backend_user_image());
  // An empty line is the choice of the built-in BIOS.
  ASSERT_TRUE(write_setup_cfg(p.program.c_str(), "bios.cfg", {}));
  EXPECT_EQ(choose_startup_bios("", p.program.c_str(), false), p.at("bios/corvael-boot.bin"));
}

TEST(BiosChoice, RefusalsNameTheFileAndTheProblem) {
  Program p;
  put(p.at("bios/corvael-boot.bin"), image(1));
  put(p.at("short.bin"), image(1, 524287));
  const std::string short_path = p.at("short.bin").string();
  const std::string missing = p.at("nope.bin").string();
  fs::path got;

  // Wrong size: "BIOS Mismatch" naming file, size and the file's own CRC-32 (though no back end
  // reads a file of that size), what this build accepts, then the built-in BIOS.
  std::string err = stderr_of([&] { got = choose_startup_bios(short_path, p.program.c_str(), true); });
  EXPECT_EQ(got, p.at("bios/corvael-boot.bin"));
  const std::vector<uint8_t> short_bytes = image(1, 524287);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08X)", crc32_buffer(short_bytes.data(), short_bytes.size()));
  EXPECT_NE(err.find("BIOS Mismatch: That BIOS (" + short_path + ", 524287 bytes, CRC32 " + crc), std::string::npos)
      << err;
  EXPECT_NE(err.find("exactly 524288 bytes"), std::string::npos) << err;
  EXPECT_NE(err.find("This build accepts: any 512 KB (524288-byte) PlayStation BIOS dump; or no BIOS file at "
                     "all for the built-in one"),
            std::string::npos)
      << err;

  // A --bios that does not exist is told, not passed over silently, naming the BIOS that starts.
  err = stderr_of([&] { got = choose_startup_bios(missing, p.program.c_str(), true); });
  EXPECT_EQ(got, p.at("bios/corvael-boot.bin"));
  EXPECT_NE(err.find("BIOS Not Found: The BIOS file " + missing +
                     " does not exist. Starting on the built-in corvael boot ROM instead."),
            std::string::npos)
      << err;
  put(p.at("bios/openbios.bin"), image(2));
  err = stderr_of([&] { choose_startup_bios(missing, p.program.c_str(), true); });
  EXPECT_NE(err.find("Starting on the open-source BIOS (openbios.bin) instead."), std::string::npos) << err;
  fs::remove(p.at("bios/openbios.bin"));

  // Without the open-source BIOS allowance both end the choice; a missing file asks for a BIOS.
  bios_openbios_allowed = false;
  err = stderr_of([&] { got = choose_startup_bios(short_path, p.program.c_str(), true); });
  EXPECT_EQ(got, fs::path());
  EXPECT_NE(err.find("BIOS Mismatch"), std::string::npos);
  err = stderr_of([&] { got = choose_startup_bios(missing, p.program.c_str(), true); });
  EXPECT_EQ(got, fs::path());
  EXPECT_NE(err.find("BIOS Not Found: The BIOS file " + missing + " does not exist.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Step 1 of 2 — PlayStation BIOS"), std::string::npos) << err;
  EXPECT_NE(err.find("corvael: headless — cannot prompt for 'Corvael — Step 1 of 2: select PlayStation BIOS ("),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Supply it on the command line:  --bios <path>"), std::string::npos) << err;
}

// An image of no known checksum runs only when something in it is a BIOS: reset code at its start
// or a kernel header; random bytes are named before they run, and the file is left as it is.
TEST(BiosChoice, AnImageThatIsNoBiosIsNamedBeforeItRuns) {
  Program p;
  put(p.at("bios/corvael-boot.bin"), image(1));
  std::vector<uint8_t> random(524288);
  uint32_t x = 99;
  for (uint8_t& b : random) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  std::vector<uint8_t> header = random;
  const uint8_t date[8] = {0x04, 0x12, 0x95, 0x19, 0, 0, 0, 0};  // 1995-12-04, little-endian BCD
  std::memcpy(&header[0x100], date, sizeof date);
  std::memcpy(&header[0x108], "MAKER TEXT", 10);
  std::vector<uint8_t> jump = random;
  const uint8_t j_rom[4] = {0x40, 0x00, 0xF0, 0x0B};  // j 0xBFC00100
  std::memcpy(&jump[0x20], j_rom, 4);
  struct Case {
    const char* file;
    std::vector<uint8_t> bytes;
    bool runs;
  } cases[] = {{"random.bin", random, false}, {"header.bin", header, true}, {"jump.bin", jump, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    put(p.at(c.file), c.bytes);
    EXPECT_EQ(bios_image_plausible(c.bytes.data(), c.bytes.size()), c.runs);
    bios_backend_select(bios_backend_builtin());
    fs::path got;
    const std::string err = stderr_of([&] { got = choose_startup_bios(p.at(c.file).string(), p.program.c_str(), true); });
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", crc32_buffer(c.bytes.data(), c.bytes.size()));
    const std::string line = "Not a BIOS: That file (" + p.at(c.file).string() + ", 524288 bytes, CRC32 " + crc +
                             ") is not a PlayStation BIOS image: its first 256 bytes hold no reset code";
    EXPECT_EQ(err.find(line) != std::string::npos, !c.runs) << err;
    EXPECT_EQ(got, c.runs ? p.at(c.file) : p.at("bios/corvael-boot.bin"));
    std::vector<uint8_t> now;
    ASSERT_TRUE(corvael_test::read_file(p.at(c.file).string(), now));
    EXPECT_TRUE(now == c.bytes);
  }
}

// A program started through a link elsewhere finds the images beside the program it links to.
TEST(BiosChoice, BuiltInImageBesideTheLinkedProgram) {
  Program p;
  put(p.at("bios/corvael-boot.bin"), image(1));
  put(p.at("corvael"), image(3, 16));
  const fs::path link = p.above("bin/corvael");
  fs::create_directories(link.parent_path());
  fs::create_symlink(p.at("corvael"), link);
  EXPECT_EQ(builtin_bios_image(link.c_str()), fs::canonical(p.at("bios/corvael-boot.bin")));
  EXPECT_EQ(builtin_bios_image(p.above("bin/other").c_str()), fs::path());  // not a link: nothing
}

TEST(BiosChoice, BundledImageMissingOrBroken) {
  Program p;
  std::string err = stderr_of([&] { EXPECT_EQ(choose_startup_bios("", p.program.c_str(), false), fs::path()); });
  EXPECT_NE(err.find("Bundled BIOS Missing: This build ships its own BIOS"), std::string::npos) << err;
  EXPECT_NE(err.find("bios/openbios.bin or bios/corvael-boot.bin"), std::string::npos) << err;
  // A bundled image of the wrong size is named.
  put(p.at("bios/openbios.bin"), image(1, 1000));
  err = stderr_of([&] { EXPECT_EQ(choose_startup_bios("", p.program.c_str(), false), fs::path()); });
  EXPECT_NE(err.find("Expected next to the executable:\n" + p.at("bios/openbios.bin").string()), std::string::npos)
      << err;
}

TEST(BiosSession, AgreedChoiceFindsAMatchingImage) {
  Program p;
  const std::vector<uint8_t> user = image(6);
  put(p.at("bios/SCPH1001.BIN"), user);
  const uint32_t crc = crc32_buffer(user.data(), user.size());
  fs::path out = "stale";
  std::string model = "stale";

  EXPECT_FALSE(resolve_session_bios(0, "", "", p.program.c_str(), &out, &model));
  set_lobby_bios_choice("openbios", 0);
  EXPECT_TRUE(resolve_session_bios(0, "", "", p.program.c_str(), &out, &model));
  EXPECT_EQ(out, fs::path());
  set_lobby_bios_choice("scph1001", 0);
  EXPECT_TRUE(resolve_session_bios(0, "", "", p.program.c_str(), &out, &model));
  EXPECT_EQ(out, p.at("bios/SCPH1001.BIN"));  // found by the search
  EXPECT_EQ(model, "user BIOS");
  EXPECT_TRUE(resolve_session_bios(crc, "", "", p.program.c_str(), &out, &model));
  EXPECT_EQ(out, p.at("bios/SCPH1001.BIN"));
  EXPECT_TRUE(resolve_session_bios(crc ^ 1, "", "", p.program.c_str(), &out, &model));
  EXPECT_EQ(out, fs::path());
  set_lobby_bios_choice("other", 0);
  EXPECT_FALSE(resolve_session_bios(0, "", "", p.program.c_str(), &out, &model));
}

TEST(BiosLauncher, StatusLines) {
  Program p;
  std::vector<uint8_t> reference = image(7);
  corvael_test::forge_crc32(reference, kReferenceBiosCrc);
  put(p.at("ref.bin"), reference);
  const std::vector<uint8_t> other = image(8);
  put(p.at("other.bin"), other);
  put(p.at("short.bin"), image(1, 524287));
  char other_line[160];
  std::snprintf(other_line, sizeof other_line, "CRC32 %08X (this build expects SCPH-1001, CRC32 37157331).",
                crc32_buffer(other.data(), other.size()));

  struct Case {
    std::string field;
    bool allowed;
    int usable, crc_mismatch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", true, 1, 0, "Using the open-source BIOS."},
      {"", false, 0, 0, "PlayStation BIOS required (SCPH1001.BIN)."},
      {p.at("short.bin").string(), true, 0, 0, "BIOS must be exactly 524288 bytes (got 524287). Use SCPH1001.BIN."},
      {p.at("none.bin").string(), true, 0, 0, "BIOS file not found."},
      {p.at("ref.bin").string(), true, 1, 0, "SCPH1001.BIN (CRC OK)."},
      {p.at("other.bin").string(), true, 1, 1, other_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    bios_openbios_allowed = c.allowed;
    BiosStatus st;
    std::memset(&st, 0x5A, sizeof st);
    ASSERT_EQ(check_bios_for_launcher(c.field.c_str(), &st), 1);
    EXPECT_EQ(st.usable, c.usable);
    EXPECT_EQ(st.crc_mismatch, c.crc_mismatch);
    EXPECT_EQ(st.action_available, 0);
    EXPECT_STREQ(st.message, c.message.c_str());
  }
  EXPECT_EQ(check_bios_for_launcher("x", nullptr), 0);
}

TEST(BiosLauncher, PreparationJobWithoutAFieldFails) {
  Program p;
  char err[64] = "stale";
  int calls = 0;
  auto cb = [](void* u, const char*, float) { ++*static_cast<int*>(u); };
  EXPECT_FALSE(prepare_bios_action("", err, sizeof err, cb, &calls));
  EXPECT_STREQ(err, "No BIOS selected.");
  EXPECT_EQ(calls, 0);
  // A user image no module profile knows cannot be prepared; the build's reason comes back.
  put(p.at("user.bin"), image(3));
  EXPECT_FALSE(prepare_bios_action(p.at("user.bin").c_str(), err, sizeof err, cb, &calls));
  EXPECT_STREQ(err, "no shipped profile matches this image (size/CRC)");
}

TEST(BiosLauncher, OfferFollowsTheRememberedChoice) {
  Program p;
  const std::vector<uint8_t> user = image(6);
  put(p.at("dumps/mine.bin"), user);
  put(p.at("bios/corvael-boot.bin"), image(1));

  select_bios(nullptr);
  BiosOffer o = local_bios_offer();
  EXPECT_EQ(o.present, 1);
  EXPECT_EQ(o.can_openbios, 1);
  EXPECT_EQ(o.can_scph1001, 0);
  EXPECT_EQ(o.prefer_openbios, 1);

  ASSERT_TRUE(write_setup_cfg(p.program.c_str(), "bios.cfg", p.at("dumps/mine.bin")));
  select_bios(nullptr);
  o = local_bios_offer();
  EXPECT_EQ(o.can_openbios, 1);
  EXPECT_EQ(o.can_scph1001, 1);
  EXPECT_EQ(o.prefer_openbios, 0);
  EXPECT_EQ(o.retail_crc, crc32_buffer(user.data(), user.size()));

  // Nothing to offer: the lobby still announces the open-source BIOS.
  fs::remove(p.at("bios.cfg"));
  bios_openbios_allowed = false;
  select_bios(nullptr);
  o = local_bios_offer();
  EXPECT_EQ(o.can_scph1001, 0);
  EXPECT_EQ(o.can_openbios, 1);
}

// A module toolchain beside the program whose build script fails: the known retail model is
// offered for preparation, and activation says it is preparing, then why it could not.
TEST(BiosModules, KnownModelWithAToolchainThatFails) {
  Program p;
  const fs::path tc = p.at("overlay_toolchain");
  fs::create_directories(tc / "python/bin");
  fs::create_directories(tc / "tcc");
  auto exec = [](const fs::path& f, const std::string& text) {
    corvael_test::write_file(f.string(), text);
    ::chmod(f.c_str(), 0755);
  };
  exec(tc / "python/bin/python3", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  exec(tc / "bios_module_build.py", "echo 'dump: reading'\nexit 2\n");
  corvael_test::write_file((tc / "corvael-bios").string(), "");
  corvael_test::write_file((tc / "tcc/tcc").string(), "");
  put(p.at("bios/corvael-boot.bin"), image(1));
  std::vector<uint8_t> retail = image(7);
  corvael_test::forge_crc32(retail, kReferenceBiosCrc);
  put(p.at("bios/SCPH1001.BIN"), retail);
  const std::string field = p.at("bios/SCPH1001.BIN").string();

  BiosStatus st;
  ASSERT_EQ(check_bios_for_launcher(field.c_str(), &st), 1);
  EXPECT_EQ(st.usable, 0);
  EXPECT_EQ(st.action_available, 1);
  EXPECT_EQ(st.crc_mismatch, 0);
  EXPECT_STREQ(st.message,
               "SCPH-1001 (CRC OK). Prepare it once for this build (about a minute); then it is ready every launch.");

  struct Seen {
    std::vector<std::string> texts;
  } seen;
  char err[128];
  testing::internal::CaptureStdout();
  EXPECT_FALSE(prepare_bios_action(
      field.c_str(), err, sizeof err,
      [](void* u, const char* text, float) { static_cast<Seen*>(u)->texts.push_back(text); }, &seen));
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(err, "bios_module_build.py exited 2 (see log above)");
  EXPECT_NE(std::find(seen.texts.begin(), seen.texts.end(), "dump: reading"), seen.texts.end());

  fs::path got;
  testing::internal::CaptureStdout();
  const std::string notices = stderr_of([&] { got = choose_startup_bios(field, p.program.c_str(), true); });
  testing::internal::GetCapturedStdout();
  EXPECT_NE(notices.find("Preparing your BIOS: SCPH-1001 is not part of this build"), std::string::npos) << notices;
  EXPECT_NE(notices.find("BIOS Not Prepared: Could not build a backend for this BIOS: bios_module_build.py exited 2"),
            std::string::npos)
      << notices;
  EXPECT_EQ(got, p.at("bios/corvael-boot.bin"));  // the built-in BIOS takes over
}

}  // namespace
