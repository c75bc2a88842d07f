// Content preparation on real disc images (the set-up fixture's raw cue/bin, its cooked ISO and a
// CHD), real package folders and the real xdelta3 decoder: fingerprints and the isolation key,
// derived discs, stock ranges, disc files, the content check and the netplay mod-plan services.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "config/mod_sites.h"
#include "modrt/launcher_ops.h"
#include "modrt/mod_runtime.h"
#include "mods/builtin_registry.h"
#include "mods/package_files.h"
#include "setup/content_check.h"
#include "host/startup.h"
#include "setup_test_util.h"

// The file-system calls of a publish as the C library sees them: a renamed file must have been
// flushed to disk first. The two functions stand in front of the C library's for the whole test
// program and only take notes while a test records.
namespace sync_trace {
bool recording = false;
std::vector<std::string> events;  // "fsync <path>" and "rename <path>"
std::string fd_path(int fd) {
  char buf[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}
}  // namespace sync_trace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  if (sync_trace::recording) sync_trace::events.push_back("fsync " + sync_trace::fd_path(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  if (sync_trace::recording) {
    std::error_code ec;
    sync_trace::events.push_back("rename " + std::filesystem::weakly_canonical(from, ec).string());
  }
  return real(from, to);
}

namespace {

namespace fs = std::filesystem;
using namespace CorvaelV4;
using setup_test::fixture;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_all(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string sha(const std::string& bytes) { return sha256_hex(bytes.data(), bytes.size()); }

// A cue sheet whose track 1 is audio (in its own file of zeros) and whose track 2 is the data
// track of the set-up fixture: the data file, not the first FILE, is the disc.
fs::path audio_first_cue(const fs::path& dir) {
  write_all(dir / "audio.bin", std::string(2352 * 4, '\0'));
  fs::copy_file(fixture("disc.bin"), dir / "data.bin", fs::copy_options::overwrite_existing);
  write_all(dir / "two.cue",
            "FILE \"audio.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
            "FILE \"data.bin\" BINARY\n  TRACK 02 MODE2/2352\n    INDEX 01 00:00:00\n");
  return dir / "two.cue";
}

// Every test starts from a fresh runtime record.
class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mod_runtime_state() = ModRuntimeState();
    get_mod_error_text().clear();
    unsetenv("CORVAEL_XDELTA3");
  }
  void TearDown() override { mod_runtime_state() = ModRuntimeState(); }
  corvael_test::TempDir tmp_;
  fs::path dir() const { return tmp_.path(); }
};

// ---- Fingerprint and isolation key ----

TEST_F(ContentTest, FingerprintHashesTheDataTrackFile) {
  std::string fp, error;
  ASSERT_TRUE(fingerprint_disc_image(fixture("disc.cue"), fp, error)) << error;
  EXPECT_EQ(fp, sha(read_all(fixture("disc.bin"))));

  // Track 1 audio, track 2 data: the data track's file is the disc's identity.
  std::string two;
  const fs::path cue = audio_first_cue(dir());
  testing::internal::CaptureStdout();
  const bool hashed = fingerprint_disc_image(cue, two, error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "corvael: fingerprinting disc image " + cue.string() + "...\n");
  ASSERT_TRUE(hashed) << error;
  EXPECT_EQ(two, fp);

  // A CHD by its upper-case extension: every raw sector up to the lead-out.
  fs::copy_file(setup_test::env("SETUP_CHD"), dir() / "DISC.CHD");
  std::string chd;
  ASSERT_TRUE(fingerprint_disc_image(dir() / "DISC.CHD", chd, error)) << error;
  EXPECT_NE(chd, sha(read_all(dir() / "DISC.CHD")));
  EXPECT_EQ(chd.size(), 64u);

  EXPECT_TRUE(fingerprint_disc_image("", fp, error));
  EXPECT_EQ(fp, "");
  EXPECT_FALSE(fingerprint_disc_image(dir() / "absent.iso", fp, error));
  EXPECT_EQ(error, "cannot fingerprint image: " + (dir() / "absent.iso").string());
  EXPECT_EQ(fp, "");
}

TEST_F(ContentTest, IsolationKey) {
  int slots[64] = {};
  slots[3] = 12;
  std::string text = "corvael/fixed-immediates/v1\n\n0,0,0,12,";
  for (int i = 0; i < 60; ++i) text += "0,";
  EXPECT_EQ(isolation_text("", slots), text);
  EXPECT_EQ(sha(text), "b5344f852e9a5e7ddb594e449cd705976efec78d129b2a570bf53d83e48d5fb6");

  ModRuntimeState& s = mod_runtime_state();
  std::string key = "stale", error;
  EXPECT_TRUE(save_state_isolation_tag(key, &error));
  EXPECT_EQ(key, "") << "no mods root: shared with play without mods";
  s.manager.root = dir();
  EXPECT_FALSE(save_state_isolation_tag(key, &error));
  EXPECT_EQ(error, "Save-state mod catalog is unavailable");
  s.mods_active = true;
  EXPECT_FALSE(save_state_isolation_tag(key, &error));
  EXPECT_EQ(error, "Save-state content plan has not been committed");

  s.plan_installed = true;
  ModPackage iso;
  iso.id = "iso";
  iso.save_compatibility = "isolated";
  s.active_plan.ok = true;
  s.active_plan.fingerprint = std::string(64, 'A');
  s.active_plan.packages = {&iso};
  EXPECT_FALSE(save_state_isolation_tag(key, &error));
  EXPECT_EQ(error, "Isolated save states require a verified content plan");
  s.active_plan.fingerprint = std::string(64, 'a');
  EXPECT_TRUE(save_state_isolation_tag(key, &error)) << error;
  EXPECT_EQ(key, std::string(64, 'a'));
  iso.save_compatibility = "shared";
  EXPECT_TRUE(save_state_isolation_tag(key, &error));
  EXPECT_EQ(key, "") << "no isolating package, no immediates";
}

// ---- Cue sheets and stock ranges ----

TEST_F(ContentTest, CueSourceFileLines) {
  struct Case {
    const char* cue;
    std::string result;
  } cases[] = {
      {"FILE disc.bin BINARY\n", (dir() / "disc.bin").string()},
      {"  file \"a b.bin\" BINARY\n", (dir() / "a b.bin").string()},
      {"FILE \"open.bin BINARY\nFILE next.bin BINARY\n", (dir() / "next.bin").string()},
      {"FILE /abs/x.bin BINARY\n", "/abs/x.bin"},
      {"TRACK 01 MODE1/2352\n", ""},
  };
  for (const Case& c : cases) {
    write_all(dir() / "s.cue", c.cue);
    std::string error;
    EXPECT_EQ(read_cue_source_file(dir() / "s.cue", error).string(), c.result) << c.cue;
    if (c.result.empty()) {
      EXPECT_EQ(error, "disc CUE has no source file: " + (dir() / "s.cue").string());
    }
  }
  std::string error;
  EXPECT_EQ(read_cue_source_file(dir() / "x.iso", error), dir() / "x.iso");
}

TEST_F(ContentTest, StockRangesOnRawAndCookedImages) {
  const std::string iso = read_all(fixture("disc.iso"));
  const std::string raw = read_all(fixture("disc.bin"));
  std::string digest, error;
  // User bytes from the end of sector 15 into the volume descriptor of sector 16 (not zeros): on
  // the raw image the header and the tail are skipped.
  const uint64_t across = 16 * 2048 - 4;
  ASSERT_NE(iso.substr(across, 12), std::string(12, '\0'));
  ASSERT_TRUE(read_stock_overlay_range(fixture("disc.cue"), kOverlayRangeUser, across, 12, digest, error)) << error;
  EXPECT_EQ(digest, sha(iso.substr(across, 12)));
  ASSERT_TRUE(read_stock_overlay_range(fixture("disc.iso"), kOverlayRangeUser, across, 12, digest, error)) << error;
  EXPECT_EQ(digest, sha(iso.substr(across, 12)));
  ASSERT_TRUE(read_stock_overlay_range(fixture("disc.cue"), kOverlayRangeRaw, 2351, 2, digest, error)) << error;
  EXPECT_EQ(digest, sha(raw.substr(2351, 2)));
  // A range ending at the image's end passes; one byte more does not.
  EXPECT_TRUE(read_stock_overlay_range(fixture("disc.iso"), kOverlayRangeUser, iso.size() - 10, 10, digest, error));
  EXPECT_FALSE(read_stock_overlay_range(fixture("disc.iso"), kOverlayRangeUser, iso.size() - 10, 11, digest, error));
  EXPECT_EQ(error, "overlay expected range exceeds stock image");
  EXPECT_FALSE(read_stock_overlay_range(fixture("disc.iso"), kOverlayRangeRaw, 0, 4, digest, error));
  EXPECT_EQ(error, "cannot read a raw overlay range from a 2048-byte image: " + fixture("disc.iso"));
  EXPECT_TRUE(read_stock_overlay_range(fixture("disc.iso"), kOverlayRangeUser, 0, 0, digest, error));
  EXPECT_EQ(digest, sha(""));

  // Behind an audio-first cue the ranges are read from the data track's file, not the first FILE.
  const fs::path two = audio_first_cue(dir());
  ASSERT_TRUE(read_stock_overlay_range(two, kOverlayRangeUser, across, 12, digest, error)) << error;
  EXPECT_EQ(digest, sha(iso.substr(across, 12)));
  ASSERT_TRUE(read_stock_overlay_range(two, kOverlayRangeRaw, 2351, 2, digest, error)) << error;
  EXPECT_EQ(digest, sha(raw.substr(2351, 2)));
}

// ---- Derived discs ----

ModContentPlan derived_plan(const fs::path& patch, const std::string& output) {
  ModContentPlan plan;
  plan.ok = true;
  plan.fingerprint = std::string(64, 'f');
  plan.derived_discs.push_back(
      {"vcdiff", patch, sha(read_all(patch)), output.size(), sha(output), "legacy-pack"});
  return plan;
}

// The fixture disc with five bytes changed, and the real patch that makes it from the stock disc.
std::string make_patch(const fs::path& dir, fs::path& patch) {
  std::string target = read_all(fixture("disc.bin"));
  target.replace(40000, 5, "HELLO");
  write_all(dir / "target.bin", target);
  patch = dir / "p.vcdiff";
  const std::string encode =
      "xdelta3 -e -f -s " + fixture("disc.bin") + " " + (dir / "target.bin").string() + " " + patch.string();
  return std::system(encode.c_str()) == 0 ? target : std::string();
}

TEST_F(ContentTest, DerivedDiscBuiltOnceWithTheTrustedDecoder) {
  ModRuntimeState& s = mod_runtime_state();
  s.manager.root = dir() / "mods";
  // The decoder's source is the data track's file: decoding against the cue's first FILE (the
  // audio track) would fail.
  s.fingerprinted_path = audio_first_cue(dir());
  fs::path patch;
  const std::string target = make_patch(dir(), patch);
  ASSERT_FALSE(target.empty());
  const ModContentPlan plan = derived_plan(patch, target);

  fs::path out;
  std::string error;
  testing::internal::CaptureStdout();
  const bool built = build_derived_disc(s, plan, out, error);
  const std::string said = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(built) << error;
  const fs::path cached = dir() / "mods" / "cache" / (std::string(64, 'f') + ".bin");
  EXPECT_EQ(out, cached);
  EXPECT_NE(said.find("corvael: building derived disc for legacy-pack...\n"), std::string::npos) << said;
  EXPECT_NE(said.find("corvael: cached derived disc " + cached.string() + "\n"), std::string::npos) << said;
  EXPECT_EQ(read_all(cached), target);

  // A failing decoder proves the rerun starts none; it also fails a rebuild and leaves no
  // temporary file.
  write_all(dir() / "fail.sh", "#!/bin/sh\nexit 1\n");
  chmod((dir() / "fail.sh").c_str(), 0755);
  setenv("CORVAEL_XDELTA3", (dir() / "fail.sh").c_str(), 1);
  EXPECT_TRUE(build_derived_disc(s, plan, out, error)) << error;
  fs::resize_file(cached, target.size() - 1);
  EXPECT_FALSE(build_derived_disc(s, plan, out, error));
  EXPECT_EQ(error, "trusted xdelta3 decoder failed");
  for (const auto& e : fs::directory_iterator(cached.parent_path()))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();

  // The real decoder rebuilds the short cache; a same-size cache with other bytes is re-hashed.
  setenv("CORVAEL_XDELTA3", "", 1);
  ASSERT_TRUE(build_derived_disc(s, plan, out, error)) << error;
  EXPECT_EQ(read_all(cached), target);
  std::string changed = target;
  changed[0] ^= 1;
  write_all(cached, changed);
  ASSERT_TRUE(build_derived_disc(s, plan, out, error)) << error;
  EXPECT_EQ(read_all(cached), target);

  ModContentPlan bad = plan;
  bad.derived_discs[0].patch_sha256 = std::string(64, '0');
  EXPECT_FALSE(build_derived_disc(s, bad, out, error));
  EXPECT_EQ(error, "legacy-pack: derived-disc patch checksum failed");
  EXPECT_TRUE(build_derived_disc(s, ModContentPlan{}, out, error));
  EXPECT_TRUE(out.empty());

  setenv("CORVAEL_XDELTA3", (dir() / "no-decoder").c_str(), 1);
  fs::remove(cached);
  EXPECT_FALSE(build_derived_disc(s, plan, out, error));
  EXPECT_EQ(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " + (dir() / "no-decoder").string());
}

TEST_F(ContentTest, DerivedDiscIsOnDiskBeforeItIsPublished) {
  ModRuntimeState& s = mod_runtime_state();
  s.manager.root = dir() / "mods";
  s.fingerprinted_path = fixture("disc.cue");
  fs::path patch;
  const std::string target = make_patch(dir(), patch);
  ASSERT_FALSE(target.empty());
  fs::path out;
  std::string error;
  testing::internal::CaptureStdout();
  sync_trace::events.clear();
  sync_trace::recording = true;
  const bool built = build_derived_disc(s, derived_plan(patch, target), out, error);
  sync_trace::recording = false;
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(built) << error;
  int renames = 0;
  for (size_t i = 0; i < sync_trace::events.size(); ++i) {
    const std::string& e = sync_trace::events[i];
    if (e.rfind("rename ", 0) != 0) continue;
    ++renames;
    const std::string flushed = "fsync " + e.substr(7);
    EXPECT_NE(std::find(sync_trace::events.begin(), sync_trace::events.begin() + long(i), flushed),
              sync_trace::events.begin() + long(i))
        << e << " without an fsync of it first";
  }
  EXPECT_EQ(renames, 2) << "the disc and its stamp";
}

// ---- The content check ----

// A mods root with one feature package targeting the fixture disc; its overlay is a 2-byte
// disc_raw payload at 2351 (the end of sector 0 and the start of sector 1).
class PipelineTest : public ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    std::string error;
    ASSERT_TRUE(fingerprint_disc_image(fixture("disc.cue"), disc_fp_, error)) << error;
    ModRuntimeState& s = mod_runtime_state();
    s.manager.reset_to_root(dir() / "mods");
    s.game_id = "tollivant";
    s.mods_active = true;
    put_package("ov", "");
  }
  void put_package(const std::string& id, const std::string& extra_overlay, const std::string& game = "tollivant",
                   const std::string& payload = "XY") {
    const fs::path pkg = dir() / "mods" / "installed" / id / "1.0.0";
    write_all(pkg / "pay.bin", payload);
    write_all(pkg / "manifest.toml",
              "format_version = 10\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"" +
                  game + "\"\ndisc_sha256 = \"" + disc_fp_ + "\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n"
                  "default_enabled = true\n[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 2351\n"
                  "file = \"pay.bin\"\nsha256 = \"" + sha(payload) + "\"\n" + extra_overlay);
    std::string error;
    ASSERT_TRUE(mod_runtime_state().manager.reload_catalog(&error)) << error;
  }
  std::string disc_fp_;
};

TEST_F(PipelineTest, InstallsThePlanAndIndexesItsSectors) {
  reset_named_bytes();
  std::string error;
  ASSERT_TRUE(check_selected_content(fixture("disc.cue"), &error, true)) << error;
  ModRuntimeState& s = mod_runtime_state();
  EXPECT_TRUE(s.plan_installed);
  EXPECT_EQ(s.disc_sha256, disc_fp_);
  ASSERT_EQ(s.active_plan.overlays.size(), 1u);
  EXPECT_EQ(s.raw_overlay_sectors, (ModSectorIndex{{0, {0}}, {1, {0}}}));
  EXPECT_TRUE(fs::exists(dir() / "mods" / "state.toml"));
  EXPECT_EQ(named_bytes_total("startup.disc_hash"), 1u);
  ASSERT_TRUE(check_selected_content(fixture("disc.cue"), &error, true)) << error;
  EXPECT_EQ(named_bytes_total("startup.disc_hash"), 1u) << "the same path is fingerprinted once";

  // The disc file as the game reads it: whole sectors, the byte size, the plan's changes in.
  std::vector<uint8_t> bytes;
  uint32_t lba = 0;
  uint64_t size = 0;
  ASSERT_TRUE(read_disc_file("DATA/FILE.BIN", 0, bytes, lba, size, &error)) << error;
  EXPECT_EQ(bytes.size(), 6144u);
  EXPECT_EQ(size, 5000u);
  EXPECT_FALSE(read_disc_file("\\DATA\\FILE.BIN", 4999, bytes, lba, size, &error));
  EXPECT_EQ(error, "\\DATA\\FILE.BIN: unsupported size 5000");
  EXPECT_FALSE(read_disc_file("NOPE", 0, bytes, lba, size, &error));
  EXPECT_EQ(error, "NOPE: not found on the disc");
}

// The launcher's commit job calls the commit slot on its own thread: the commit waits for the
// thread that owns the runtime record and runs there, so nothing races with that thread's reads.
TEST_F(PipelineTest, CommitAskedOnAJobThreadRunsOnTheOwningThread) {
  ASSERT_TRUE(on_mod_table_thread());
  const std::string disc = fixture("disc.cue");
  int result = -1;
  bool job_is_owner = true;
  int job_ran = -1;
  std::thread job([&] {
    job_is_owner = on_mod_table_thread();
    job_ran = run_posted_mod_commits();  // not the owner: runs nothing
    result = mod_api_commit(nullptr, disc.c_str());
  });
  for (int i = 0; i < 10000 && posted_mod_commit_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const size_t posted = posted_mod_commit_count();
  const bool installed_before = mod_runtime_state().plan_installed;
  const int ran = run_posted_mod_commits();
  job.join();
  EXPECT_EQ(posted, 1u);
  EXPECT_FALSE(installed_before) << "the job thread changed the record itself";
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(job_is_owner);
  EXPECT_EQ(job_ran, 0);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(mod_runtime_state().plan_installed);
  EXPECT_EQ(mod_runtime_state().last_error, "");
  EXPECT_EQ(posted_mod_commit_count(), 0u);
}

// Session mode (netplay): the plan must agree with the host's fingerprint; nothing is persisted.
TEST_F(PipelineTest, SessionModeAgreesWithTheHostsPlan) {
  mod_runtime_state().disc_sha256 = disc_fp_;  // the boot's fingerprint of the disc
  const std::string here = get_verified_plan_fingerprint();
  ASSERT_EQ(here.size(), 64u);
  std::string error;
  get_mod_error_text() = here;
  ASSERT_TRUE(check_selected_content(fixture("disc.cue"), &error, false)) << error;
  EXPECT_FALSE(fs::exists(dir() / "mods" / "state.toml"));
  EXPECT_EQ(mod_runtime_state().active_plan.fingerprint, here);

  const std::string host = std::string(64, 'b');
  get_mod_error_text() = host;
  EXPECT_FALSE(check_selected_content(fixture("disc.cue"), &error, false));
  EXPECT_EQ(error, "this machine resolves the session's mods differently from the host (host " + host.substr(0, 16) +
                       ", here " + here.substr(0, 16) + ")");
  get_mod_error_text().clear();
}

TEST_F(PipelineTest, RefusalsLeaveTheInstalledPlan) {
  std::string error;
  ASSERT_TRUE(check_selected_content(fixture("disc.cue"), &error, true)) << error;
  const std::string installed = mod_runtime_state().active_plan.fingerprint;
  fs::remove(dir() / "mods" / "state.toml");

  // A cancel at "Content ready": no state file, the plan stays.
  put_package("ov", "", "tollivant", "XZ");
  EXPECT_FALSE(check_selected_content_with_progress(fixture("disc.cue"), &error, [](float, const std::string& t) {
    return t != "Content ready";
  }));
  EXPECT_EQ(error, "Preparation canceled.");
  EXPECT_FALSE(fs::exists(dir() / "mods" / "state.toml"));
  EXPECT_EQ(mod_runtime_state().active_plan.fingerprint, installed);
  EXPECT_NE(mod_runtime_state().prepared_plan.fingerprint, installed) << "the new plan was prepared, not installed";

  // An expected stock range one byte past the end of the image.
  const uint64_t end = fs::file_size(fixture("disc.bin"));
  put_package("ov", "expected_sha256 = \"" + std::string(64, 'a') + "\"\n");
  fs::path pkg = dir() / "mods" / "installed" / "ov" / "1.0.0" / "manifest.toml";
  std::string text = read_all(pkg);
  text.replace(text.find("offset = 2351"), 13, "offset = " + std::to_string(end - 1));
  write_all(pkg, text);
  ASSERT_TRUE(mod_runtime_state().manager.reload_catalog(&error));
  EXPECT_FALSE(check_selected_content(fixture("disc.cue"), &error, true));
  EXPECT_EQ(error, "overlay expected range exceeds stock image");
  EXPECT_EQ(mod_runtime_state().active_plan.fingerprint, installed);

  put_package("ov", "", "another-game");
  EXPECT_FALSE(check_selected_content(fixture("disc.cue"), &error, true));
  EXPECT_EQ(error, "package does not target this game/image: ov");
  EXPECT_EQ(mod_api_commit(nullptr, nullptr), 0);
  EXPECT_EQ(mod_runtime_state().last_error, "package does not target this game/image: ov");

  mod_runtime_state().mods_active = false;
  EXPECT_TRUE(check_selected_content(fixture("disc.cue"), &error, true));
}

TEST_F(ContentTest, PackagePreparationThroughAPreparer) {
  static bool registered = register_media_preparer(
      "content-test-maker",
      [](const MediaPrepareRequest& rq, MediaPrepareResult& out) {
        if (rq.inputs.count("donor") && rq.inputs.at("donor").empty()) return out.error = "no donor", false;
        out.outputs["made"] = (rq.cache_dir / "made.bin").string();
        if (rq.feature_id == "g") out.outputs["donor"] = "/x";  // an input is no output
        return true;
      },
      nullptr);
  ASSERT_TRUE(registered);
  ModPackageManager m(dir() / "mods");
  const std::string head = "format_version = 9\nid = \"prep\"\nversion = \"1.0.0\"\nname = \"Prep\"\nprepare = \"";
  const std::string body =
      "\"\n[[target]]\ngame_id = \"tollivant\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
      "[[feature]]\nid = \"g\"\nname = \"G\"\n"
      "[[resource]]\nfeature = \"f\"\nid = \"donor\"\nlabel = \"Donor\"\ninput_only = true\n"
      "[[resource]]\nfeature = \"f\"\nid = \"made\"\nlabel = \"Made\"\nrequired = true\nsize = 4\nsha256 = \"" +
      std::string(64, 'a') + "\"\n";
  write_all(dir() / "mods" / "installed" / "prep" / "1.0.0" / "manifest.toml", head + "nobody" + body);
  ASSERT_TRUE(m.reload_catalog(nullptr));
  std::string error;
  EXPECT_FALSE(prepare_package_content(m, "tollivant", "", dir() / "cache", &error, nullptr));
  EXPECT_EQ(error, "Prep: media preparer is not installed");
  EXPECT_TRUE(prepare_package_content(m, "other-game", "", dir() / "cache", &error, nullptr));

  write_all(dir() / "mods" / "installed" / "prep" / "1.0.0" / "manifest.toml", head + "content-test-maker" + body);
  ASSERT_TRUE(m.reload_catalog(nullptr));
  std::vector<std::string> said;
  const PrepareProgressFn progress = [&](float, const std::string& t) { return said.push_back(t), true; };
  EXPECT_FALSE(prepare_package_content(m, "tollivant", "", dir() / "cache", &error, progress));
  EXPECT_EQ(error, "Prep: no donor");
  m.selection["prep"].features["f"].resources["donor"] = "/donor.bin";
  ASSERT_TRUE(prepare_package_content(m, "tollivant", "", dir() / "cache", &error, progress)) << error;
  EXPECT_EQ(m.selection["prep"].features["f"].resources["made"], (dir() / "cache" / "made.bin").string());
  EXPECT_EQ(said.back(), "Verifying prepared content");
  EXPECT_EQ(said.front(), "Preparing F");

  // Refusals keep nothing of the run: an output the package does not declare as a verified
  // output of that feature (g hands back f's input and f's output), and a cancel at the end.
  m.selection["prep"].features["f"].resources.erase("made");
  const auto before = m.selection;
  m.selection["prep"].features["g"].enabled = ModFeatureState::kOn;
  const auto with_g = m.selection;
  EXPECT_FALSE(prepare_package_content(m, "tollivant", "", dir() / "cache", &error, progress));
  EXPECT_EQ(error, "preparer returned an undeclared or unverified output");
  EXPECT_EQ(m.selection, with_g) << "f's output of the same run is dropped too";
  m.selection = before;
  EXPECT_FALSE(prepare_package_content(m, "tollivant", "", dir() / "cache", &error,
                                       [](float, const std::string& t) { return t != "Verifying prepared content"; }));
  EXPECT_EQ(error, "Preparation canceled.");
  EXPECT_EQ(m.selection, before);
}

// ---- Netplay ----

TEST_F(ContentTest, NetplayOptionTextIsAllOrNothing) {
  ModPackageManager m(dir() / "mods");
  write_all(dir() / "mods" / "installed" / "p" / "1.0.0" / "manifest.toml",
            "format_version = 9\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"tollivant\"\n"
            "[[feature]]\nid = \"speed\"\nname = \"S\"\ndefault_enabled = true\n"
            "[[option]]\nfeature = \"speed\"\nid = \"mode\"\nlabel = \"M\"\ntype = \"choice\"\ndefault = \"slow\"\n"
            "choice = [{value = \"slow\", label = \"S\"}, {value = \"fast\", label = \"F\"}]\n"
            "[[option]]\nfeature = \"speed\"\nid = \"level\"\nlabel = \"L\"\ntype = \"integer\"\nmin = 0\nmax = 9\n"
            "default = 1\n");
  ASSERT_TRUE(m.reload_catalog(nullptr));
  auto value = [&](const char* option) { return m.get_option_value("p", "speed", option); };
  std::string error;
  ASSERT_TRUE(parse_netplay_mod_options(m, "p", "speed", "other=a~1,speed=mode~fast", &error)) << error;
  EXPECT_EQ(value("mode"), "fast");
  EXPECT_EQ(value("level"), "1");
  EXPECT_TRUE(parse_netplay_mod_options(m, "p", "speed", "speed=,speed,speed=level~3+", &error));
  EXPECT_EQ(value("level"), "3") << "one trailing '+' is ignored";

  const auto before = m.selection;
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"speed=~1", "p/speed: malformed option in netplay mod plan"},
      {"speed=mode", "p/speed: malformed option in netplay mod plan"},
      {"speed=mode~slow++level~3", "p/speed: malformed option in netplay mod plan"},
      {"speed=level~2+mode~warp", "invalid feature option value"},
      {"speed=level~4+colour~red", "unknown feature option"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_netplay_mod_options(m, "p", "speed", c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(m.selection, before) << c.text << ": items before the failure are taken back";
  }
  // The peer's text is read up to 64 KiB: a text of exactly that size is taken, one byte more is
  // refused whole.
  std::string capped = "speed=level~5,other=";
  capped += std::string(kNetplayOptionTextLimit - capped.size(), 'x');
  ASSERT_TRUE(parse_netplay_mod_options(m, "p", "speed", capped.c_str(), &error)) << error;
  EXPECT_EQ(value("level"), "5");
  const auto at_cap = m.selection;
  const std::string huge = "speed=level~6,other=" + std::string(kNetplayOptionTextLimit, 'x');
  EXPECT_FALSE(parse_netplay_mod_options(m, "p", "speed", huge.c_str(), &error));
  EXPECT_EQ(error, "p/speed: netplay mod plan options are too long");
  EXPECT_EQ(m.selection, at_cap);
}

TEST_F(ContentTest, PlanAgreementAndPluginOnlyFeatures) {
  std::string error;
  EXPECT_TRUE(check_mod_plan_agreement(&error));
  get_mod_error_text() = std::string(64, 'b');
  EXPECT_FALSE(check_mod_plan_agreement(&error));
  EXPECT_EQ(error, "this machine resolves the session's mods differently from the host");
  get_mod_error_text().clear();

  ModContentPlan plan;
  auto plugin = [&](const char* pkg, const char* feature, bool input, bool host_output) {
    plan.plugins.push_back({"id", pkg, feature, false, input, host_output});
  };
  plugin("a", "view", true, false);
  plugin("a", "view", false, true);
  plugin("a", "mixed", true, false);
  plugin("a", "mixed", false, false);
  plugin("b", "patched", true, false);
  plugin("c", "disc", true, false);
  plan.patches.push_back({kModTargetMainExe, 0, {0}, {1}, {}, "b", "patched"});
  plan.derived_discs.push_back({"vcdiff", "", "", 1, "", "c"});
  EXPECT_EQ(list_plugin_only_features(plan), std::vector<std::string>{"a/view"});
}

}  // namespace

namespace {

// The real start-up, in-process and headless: the boot loads the selection of the program's
// mods folder, the content check runs after the disc is chosen and before any BIOS is looked at,
// and a commit that a launcher job left waiting runs at the same step, on this thread.
TEST_F(PipelineTest, HostStartRefusesSelectedModsForAnotherGame) {
  put_package("elsewhere", "", "another-game");
  mod_runtime_state().mods_active = false;  // the boot's own selection load puts it in force
  std::vector<std::string> args = {tmp_.file("corvael"), "--headless", "--disc", fixture("disc.cue")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string disc = fixture("disc.cue");
  int job_result = -1;
  std::thread job([&] { job_result = mod_api_commit(nullptr, disc.c_str()); });
  for (int i = 0; i < 10000 && posted_mod_commit_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  testing::internal::CaptureStderr();
  const int status = host_main(int(args.size()), argv.data());
  const std::string err = testing::internal::GetCapturedStderr();
  run_posted_mod_commits();  // lets the job go should the start have missed it
  job.join();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("corvael: cannot launch with selected mods: package does not target this game/image: elsewhere\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("BIOS"), std::string::npos) << err;
  EXPECT_EQ(job_result, 0) << "the start step runs the waiting commit";
  EXPECT_EQ(mod_runtime_state().last_error.rfind("package does not target this game/image: elsewhere", 0), 0u)
      << mod_runtime_state().last_error;
}

}  // namespace
