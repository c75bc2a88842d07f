// Slots on real files: names, the content key, the legacy move into BIOS folders, thumbnails,
// whole-file publishing (also when the writer is killed), the status of a slot, and the request
// runner's save deferral and its refusal of an unusable loaded PC.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clock/sched.h"
#include "core/bus.h"
#include "core/bios_threads.h"
#include "core/function_entry.h"
#include "core/run_loop.h"
#include "debug/server.h"
#include "gpu/gpu.h"
#include "support/test_support.h"
#include "tests/debug/debug_client.h"
#include "tests/savestate/state_fixture.h"

namespace {

using namespace state_test;
namespace fs = std::filesystem;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class Slots : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    root = dir.file("saves");
    savestate_configure(root.c_str(), kBios, kEntry, "openbios", kBios);
  }
  std::string path(int slot) {
    char p[600];
    EXPECT_EQ(savestate_slot_path(slot, p, sizeof p), 1);
    return p;
  }
  corvael_test::TempDir dir;
  std::string root;
};

TEST_F(Slots, NamesCarryEntryDiscModsAndSlot) {
  EXPECT_EQ(savestate_get_dir(), root + "/openbios");
  EXPECT_TRUE(fs::is_directory(root + "/openbios"));
  EXPECT_EQ(path(0), root + "/openbios/state_80010000_slot00.pst");
  savestate_set_disc_suffix(2);
  ASSERT_EQ(savestate_set_content_key(kKey), 1);
  EXPECT_EQ(path(3), root + "/openbios/state_80010000_disc2_mods_" + std::string(kKey) + "_slot03.pst");
  char p[600];
  EXPECT_EQ(savestate_slot_path(12, p, sizeof p), 0);
  EXPECT_EQ(savestate_slot_path(-1, p, sizeof p), 0);
  // No root: the bare name, in the working directory.
  savestate_set_disc_suffix(0);
  savestate_set_content_key(nullptr);
  savestate_configure("", kBios, kEntry, "openbios", kBios);
  EXPECT_EQ(path(11), "state_80010000_slot11.pst");
}

TEST_F(Slots, ContentKeyThatIsNotAPlanDigestDisablesSlots) {
  for (const std::string& key : {std::string(kKey).substr(0, 63), std::string("0123456789ABCDEF") + (kKey + 16)}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(savestate_set_content_key(key.c_str()), 0);
    EXPECT_EQ(request_save_slot(0), 0);
    EXPECT_STREQ(osd_last_toast(), "Save states require a verified content plan");
    char p[600];
    EXPECT_EQ(savestate_slot_path(0, p, sizeof p), 0);
  }
  EXPECT_EQ(savestate_set_content_key(""), 1);
  EXPECT_EQ(request_save_slot(0), 1);
  // A key change drops the pending request and reports it as dropped.
  savestate_set_content_key(kKey);
  EXPECT_EQ(savestate_request_pending(), 0);
  EXPECT_EQ(savestate_take_save_failed(), 1);
}

TEST_F(Slots, UnconfiguredRequestsAreRefusedWithAToast) {
  savestate_slots_reset();
  EXPECT_EQ(request_load_slot(0), 0);
  EXPECT_STREQ(osd_last_toast(), "Save states are not available yet");
}

TEST_F(Slots, LegacyRootSlotsMoveIntoTheirBiosFolderOnce) {
  const std::string legacy = dir.file("legacy");
  fs::create_directories(legacy);
  const std::vector<uint8_t> mine = packed();
  std::vector<uint8_t> retail(mine);
  wr32(retail.data() + 8, 0x0BADB105u);
  corvael_test::write_file(legacy + "/state_80010000_slot00.pst", mine.data(), mine.size());
  corvael_test::write_file(legacy + "/state_1_slot01.pst", retail.data(), retail.size());
  corvael_test::write_file(legacy + "/state_80010000_slot00.thumb", "x", 1);  // not a slot image
  testing::internal::CaptureStdout();
  savestate_configure(legacy.c_str(), kBios, kEntry, "openbios", kBios);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("migrated 2 legacy .pst (skipped 0)"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(legacy + "/openbios/state_80010000_slot00.pst"));
  EXPECT_TRUE(fs::exists(legacy + "/scph1001/state_1_slot01.pst"));
  EXPECT_TRUE(fs::exists(legacy + "/state_80010000_slot00.thumb"));
  EXPECT_EQ(corvael_test::read_text(legacy + "/.pst_bios_isolated"),
            "corvael-pst-bios-isolated-v1\nmoved=2\nskipped=0\n");
  // The marker stops a second pass.
  corvael_test::write_file(legacy + "/state_80010000_slot02.pst", mine.data(), mine.size());
  savestate_configure(legacy.c_str(), kBios, kEntry, "openbios", kBios);
  EXPECT_TRUE(fs::exists(legacy + "/state_80010000_slot02.pst"));
}

// Two games at the same entry address: each names its slots with its own token, and a file named
// without a token (as older ones are) is listed and read only by the game whose executable text
// its RAM holds; a save writes the game's own name and leaves the old file as it was.
TEST_F(Slots, TheGameTokenKeepsGamesApartAndOldNamesStayTheirGames) {
  const auto text_of = [](uint32_t seed) {
    std::vector<uint8_t> t(4096);
    for (size_t i = 0; i < t.size(); i += 4) wr32(t.data() + i, seed ^ uint32_t(i * 2654435761u));
    return t;
  };
  const std::vector<uint8_t> a = text_of(0x11111111u), b = text_of(0x22222222u);
  std::memcpy(bus_ram_base() + 0x10000, a.data(), a.size());
  const std::vector<uint8_t> image_a = packed();
  std::memcpy(bus_ram_base() + 0x10000, b.data(), b.size());
  const std::vector<uint8_t> image_b = packed();
  const std::string folder = root + "/openbios/";
  corvael_test::write_file(folder + "state_80010000_slot01.pst", image_a.data(), image_a.size());
  corvael_test::write_file(folder + "state_80010000_slot02.pst", image_b.data(), image_b.size());

  savestate_set_game_identity("gA", 0x10000, a.data(), a.size());
  EXPECT_EQ(path(0), folder + "state_80010000_gA_slot00.pst");
  ASSERT_EQ(write_slot(0, image_a.data(), image_a.size()), 1);
  EXPECT_EQ(savestate_slot_exists(1), 1);
  EXPECT_EQ(savestate_slot_exists(2), 0) << "the other game's old file";
  EXPECT_EQ(path(1), folder + "state_80010000_slot01.pst");
  char reason[256];
  EXPECT_EQ(savestate_slot_status(1, reason, sizeof reason), 1) << reason;
  uint8_t* back = nullptr;
  size_t n = 0;
  ASSERT_EQ(savestate_read_slot(1, &back, &n), 1);
  EXPECT_EQ(std::vector<uint8_t>(back, back + n), image_a);
  std::free(back);

  savestate_set_game_identity("gB", 0x10000, b.data(), b.size());
  EXPECT_EQ(savestate_slot_exists(0), 0) << "game A's own slot";
  EXPECT_EQ(savestate_slot_exists(1), 0) << "game A's old file";
  EXPECT_EQ(savestate_slot_exists(2), 1);

  // A save of game A's slot 2 writes its own name; the old file stays and stays shadowed.
  savestate_set_game_identity("gA", 0x10000, a.data(), a.size());
  ASSERT_EQ(write_slot(1, image_b.data(), image_b.size()), 1);
  EXPECT_EQ(path(1), folder + "state_80010000_gA_slot01.pst");
  std::vector<uint8_t> kept;
  ASSERT_TRUE(corvael_test::read_file(folder + "state_80010000_slot01.pst", kept));
  EXPECT_EQ(kept, image_a);

  // Becoming a multi-disc game: only this game's files without a disc suffix are counted.
  savestate_set_disc_suffix(1);
  testing::internal::CaptureStdout();
  savestate_configure(root.c_str(), kBios, kEntry, "openbios", kBios);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("corvael: 2 savestate(s) in " + root + "/openbios predate per-disc naming"), std::string::npos)
      << out;
}

TEST_F(Slots, ThumbnailIsPsthWithTheDisplayedPicture) {
  ASSERT_EQ(savestate_write_thumbnail(4), 1);
  const std::string thumb = path(4).substr(0, path(4).size() - 3) + "thumb";
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(corvael_test::read_file(thumb, bytes));
  ASSERT_EQ(bytes.size(), 49164u);
  EXPECT_EQ(rd32(bytes.data()), 0x48545350u);
  EXPECT_EQ(rd32(bytes.data() + 4), 128u);
  EXPECT_EQ(rd32(bytes.data() + 8), 96u);
  static uint32_t px[128 * 96];
  EXPECT_EQ(savestate_read_thumbnail(4, px, 128, 96), 1);
  EXPECT_EQ(px[0] >> 24, 0xFFu);
  EXPECT_EQ(savestate_read_thumbnail(4, px, 64, 96), 0);
  bytes.resize(1000);
  corvael_test::write_file(thumb, bytes.data(), bytes.size());
  EXPECT_EQ(savestate_read_thumbnail(4, px, 128, 96), 0);
}

TEST_F(Slots, SlotFilesRoundTripAndReportTheirStatus) {
  char reason[256];
  EXPECT_EQ(savestate_slot_status(1, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "missing");
  EXPECT_EQ(savestate_slot_exists(1), 0);
  const std::vector<uint8_t> image = packed();
  ASSERT_EQ(write_slot(1, image.data(), image.size()), 1);
  EXPECT_EQ(savestate_slot_exists(1), 1);
  EXPECT_EQ(savestate_slot_status(1, reason, sizeof reason), 1) << reason;
  uint8_t* back = nullptr;
  size_t n = 0;
  ASSERT_EQ(savestate_read_slot(1, &back, &n), 1);
  EXPECT_EQ(std::vector<uint8_t>(back, back + n), image);
  std::free(back);
  // Images above 16 MiB are valid and read whole.
  std::vector<uint8_t> big(image);
  big.resize(20u << 20);
  ASSERT_EQ(write_slot(2, big.data(), big.size()), 1);
  ASSERT_EQ(savestate_read_slot(2, &back, &n), 1);
  EXPECT_EQ(n, big.size());
  std::free(back);
  // Another game's image.
  std::vector<uint8_t> foreign(image);
  wr32(foreign.data() + 12, 0x80020000u);
  ASSERT_EQ(write_slot(3, foreign.data(), foreign.size()), 1);
  EXPECT_EQ(savestate_slot_status(3, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "entry=80020000(want 80010000)");
  EXPECT_EQ(write_slot(12, image.data(), image.size()), 0);
}

TEST_F(Slots, KilledWriterLeavesTheOldSlotWhole) {
  const std::vector<uint8_t> old_image = packed();
  ASSERT_EQ(write_slot(0, old_image.data(), old_image.size()), 1);
  std::vector<uint8_t> next(48u << 20, 0x33);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) write_slot(0, next.data(), next.size());
  }
  usleep(30000);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  std::vector<uint8_t> now;
  ASSERT_TRUE(corvael_test::read_file(path(0), now));
  EXPECT_TRUE(now == old_image || now == next) << "slot holds " << now.size() << " bytes of neither image";
  // The next start configures the folder again: no temporary of the killed writer is left.
  savestate_configure(root.c_str(), kBios, kEntry, "openbios", kBios);
  const std::string dead = "." + std::to_string(child) + ".";
  for (const auto& e : fs::directory_iterator(root + "/openbios"))
    EXPECT_FALSE(e.path().filename().string().rfind(".corvael-tmp.", 0) == 0 &&
                 e.path().filename().string().find(dead) != std::string::npos)
        << e.path();
}

TEST_F(Slots, SaveInsideAHandlerWaitsForTheFirstSafePointOutside) {
  ASSERT_EQ(request_save_slot_synced(5), 1);
  testing::internal::CaptureStderr();
  g_irq_delivery.handler_active = 1;
  savestate_run_requests(&ctx, kEntry);
  EXPECT_EQ(savestate_slot_exists(5), 0);
  EXPECT_EQ(savestate_request_pending(), 1);
  g_irq_delivery.handler_active = 0;
  savestate_run_requests(&ctx, kEntry + 8);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("savestate: deferring slot 6"), std::string::npos) << err;
  EXPECT_NE(err.find("SAVED slot 6 @ pc=0x80010008"), std::string::npos) << err;
  EXPECT_EQ(savestate_slot_exists(5), 1);
  EXPECT_EQ(savestate_last_saved_pc(), kEntry + 8);
  char json[160];
  savestate_status_json(json, sizeof json);
  EXPECT_STREQ(json, "\"generation\":1,\"pending\":0,\"last_ok\":1,\"last_op\":\"save\",\"last_slot\":5");
}

// Saves asked for over the debug server, as a tool asks them, while the guest spins in a VBlank
// busy loop (tests/guest/busy_loop.c) on the real dispatcher, interpreter and clock: each answer
// comes once its save ran and says where it saved, and each slot then holds the state. A last
// request ends the loop.
TEST_F(Slots, SavesAskedDuringABusyLoopAnswerOnceTheyRan) {
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_load_exe(&ctx, corvael_test::guest_path("busy_loop.exe"), &run, &error)) << error;
  const uint32_t words[2] = {0x7FFFFFFFu, 0};  // mailbox 100: no VBlank count ends it; 101: go on
  guest_poke_words(0x801F0000u + 400, words, 2);
  const int port = corvael_test::free_loopback_port();
  debug_server_start(port);
  std::vector<std::string> replies;
  // The VBlanks the guest's handler has counted (mailbox word 4), read over the server.
  const auto vblanks = [&] {
    const std::string r = debug_test::ask(port, "{\"cmd\":\"mem_words\",\"addr\":\"0x801F0010\",\"count\":1}\n");
    const size_t at = r.find("\"words\":[\"");
    return at == std::string::npos ? 0ul : std::strtoul(r.c_str() + at + 10, nullptr, 16);
  };
  std::thread client([&] {
    for (int slot = 1; slot <= 4; ++slot) {
      // Each save is asked after one more VBlank: the loop runs with its interrupts coming in.
      for (int i = 0; i < 2000 && vblanks() < unsigned(slot); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      replies.push_back(debug_test::ask(
          port, "{\"id\":" + std::to_string(slot) + ",\"cmd\":\"savestate\",\"slot\":" + std::to_string(slot) +
                    ",\"op\":\"save\"}\n"));
    }
    debug_test::ask(port, "{\"cmd\":\"write_ram\",\"addr\":\"0x801F0194\",\"val\":\"1\"}\n");
  });
  testing::internal::CaptureStderr();
  bios_threads_reset();
  run_loop_reset();
  gpu_set_frame_callback([] {});
  ctx.pc = run.entry;
  guest_run_loop(&ctx);
  gpu_set_frame_callback(nullptr);
  client.join();
  const std::string err = testing::internal::GetCapturedStderr();
  debug_server_stop();
  ASSERT_EQ(replies.size(), 4u);
  for (int slot = 1; slot <= 4; ++slot) {
    const std::string& r = replies[size_t(slot - 1)];
    EXPECT_EQ(r.rfind("{\"id\":" + std::to_string(slot) + ",\"ok\":true,\"op\":\"save\",\"slot\":" +
                          std::to_string(slot) + ",\"saved\":true,\"pc\":\"0x8",
                      0),
              0u)
        << r << err;
    EXPECT_EQ(savestate_slot_exists(slot), 1) << slot << " " << err;
  }
  EXPECT_EQ(err.find("SAVE FAILED"), std::string::npos) << err;
  EXPECT_GE(guest_mailbox(4), 4u) << "the loop ran through VBlanks";
}

TEST_F(Slots, SyncedSaveThatNeverFindsASafePointFailsAfter120Frames) {
  ASSERT_EQ(request_save_slot_synced(6), 1);
  testing::internal::CaptureStderr();
  g_irq_delivery.handler_active = 1;
  savestate_run_requests(&ctx, kEntry);
  g_guest_frame += 119;
  savestate_run_requests(&ctx, kEntry);
  EXPECT_EQ(savestate_request_pending(), 1);
  g_guest_frame += 1;
  savestate_run_requests(&ctx, kEntry);
  g_irq_delivery.handler_active = 0;
  const std::string err = testing::internal::GetCapturedStderr();
  // The terminal and the screen give the same slot number (the one the menu shows).
  EXPECT_NE(err.find("savestate: SAVE FAILED slot 7 \xE2\x80\x94 no safe resume PC"), std::string::npos) << err;
  EXPECT_EQ(savestate_request_pending(), 0);
  EXPECT_EQ(savestate_take_save_failed(), 1);
  EXPECT_STREQ(osd_last_toast(), "Save failed slot 7");
}

TEST_F(Slots, LoadedPcAtTheExceptionVectorIsUndone) {
  CpuContext bad = ctx;
  bad.pc = 0x80000080u;
  uint8_t* image = nullptr;
  size_t n = 0;
  std::memset(bus_ram_base(), 0x77, 64);
  ASSERT_EQ(savestate_save_blob(&bad, kBios, kEntry, &image, &n), 1);
  ASSERT_EQ(write_slot(7, image, n), 1);
  std::free(image);
  std::memset(bus_ram_base(), 0x11, 64);
  const std::vector<uint8_t> before = raw();
  ASSERT_EQ(request_load_slot(7), 1);
  testing::internal::CaptureStderr();
  savestate_run_requests(&ctx, kEntry);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("LOAD FAILED slot 8 \xE2\x80\x94 resume pc=0x80000080 (null/undispatchable)"), std::string::npos)
      << err;
  EXPECT_EQ(ctx.pc, kEntry);
  EXPECT_EQ(raw(), before);
  EXPECT_EQ(savestate_take_load_failed(), 1);
  EXPECT_STREQ(osd_last_toast(), "Load failed slot 8");
}

TEST_F(Slots, LoadBlobWaitsAsPending) {
  const std::vector<uint8_t> image = packed();
  ASSERT_EQ(load_blob(image.data(), image.size()), 1);
  EXPECT_EQ(savestate_request_pending(), 1);
  char json[160];
  savestate_status_json(json, sizeof json);
  EXPECT_NE(std::string(json).find("\"pending\":1"), std::string::npos) << json;
  EXPECT_EQ(load_blob(image.data(), 0), 0);
}

}  // namespace
