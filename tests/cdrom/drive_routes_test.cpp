// Disc roster and disc swap, warm CD routes driven by the guest's Setloc commands, and the
// drive's trace ring and snapshot.
#include <cstring>
#include <string>

#include "drive_test_util.h"
#include "core/function_entry.h"
#include "savestate/savestate_services.h"

using namespace drive_test;

namespace {

// Drives the route code as a guest would, through command 0x02. The argument is a logical sector,
// so 150 is added before the split into BCD minute, second and frame: LBA 100 becomes 250, sent as
// 00:03:25.
void setloc(int32_t lba) {
  const int32_t t = lba + 150;
  exec(0x02, {cdrom_bcd(t / 4500), cdrom_bcd(t / 75 % 60), cdrom_bcd(t % 75)});
}

class DriveRosterTest : public DriveTest {};

}  // namespace

// Roster numbers start at 1, so path 8 is names[7] and both 0 and 9 give null. A mounted number of
// 0 means no roster disc.
TEST_F(DriveRosterTest, RosterKeepsEightValidPaths) {
  const std::string long_path(1024, 'x');
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("disc" + std::to_string(i) + ".cue");
  std::vector<const char*> p;
  for (const std::string& n : names) p.push_back(n.c_str());
  cdrom_set_disc_roster(p.data(), 10, 2);
  EXPECT_EQ(cdrom_get_roster_count(), 8);  // only the first eight are considered
  EXPECT_EQ(cdrom_get_mounted_disc(), 2);
  EXPECT_STREQ(cdrom_get_roster_path(8), "disc7.cue");
  EXPECT_EQ(cdrom_get_roster_path(0), nullptr);
  EXPECT_EQ(cdrom_get_roster_path(9), nullptr);
  p[1] = long_path.c_str();  // skipped: the next path takes its slot
  p[3] = nullptr;
  // Of the eight paths considered, the 1,024-character one and the null are dropped, which leaves
  // six. The rest close up, so number 2 is disc2.cue and number 3 is disc4.cue.
  cdrom_set_disc_roster(p.data(), 10, 0);
  EXPECT_EQ(cdrom_get_roster_count(), 6);
  EXPECT_STREQ(cdrom_get_roster_path(2), "disc2.cue");
  EXPECT_STREQ(cdrom_get_roster_path(3), "disc4.cue");
  EXPECT_EQ(cdrom_get_mounted_disc(), 0);
  const char* two[] = {"a.cue", "b.cue"};
  // A mounted number past the end of the roster, here 3 of 2, is stored as 0.
  cdrom_set_disc_roster(two, 2, 3);
  EXPECT_EQ(cdrom_get_mounted_disc(), 0);
}

TEST_F(DriveRosterTest, InsertSwapsTheDiscThroughTheLid) {
  const std::string cue = fixture("disc.cue"), iso = fixture("disc.iso");
  const char* roster[] = {cue.c_str(), iso.c_str(), "/nonexistent/disc3.cue"};
  cdrom_set_disc_roster(roster, 3, 1);
  EXPECT_FALSE(cdrom_insert_disc(0));
  EXPECT_FALSE(cdrom_insert_disc(4));
  EXPECT_TRUE(cdrom_disc_present());  // a bad index leaves the drive alone

  // A read is under way when the disc changes, so the checks below show that the swap clears the
  // ring, the position and the Setloc target.
  exec(0x02, {0x00, 0x02, 0x16});
  exec(0x06);
  run(2000000);
  ack();
  ASSERT_TRUE(cdrom_insert_disc(2));
  const uint64_t t0 = sched_now();
  EXPECT_EQ(cdrom_get_mounted_disc(), 2);
  EXPECT_EQ(savestate_get_disc_suffix(), 2);
  EXPECT_EQ(g_cdrom.stat, 0x11);
  EXPECT_EQ(g_cdrom.reading, 0);
  EXPECT_EQ(g_cdrom.current_lba, -1);
  EXPECT_EQ(g_cdrom.setloc_lba, -1);
  for (const CdSectorSlot& s : g_cdrom.ring) EXPECT_EQ(s.length, 0);
  const CdromTraceRecord* trace = nullptr;
  const uint64_t n = cdrom_trace_ring(&trace);
  // Record n sits at index n modulo the ring size, so this is the newest entry: the mount, with
  // the disc's number in `a`.
  EXPECT_EQ(trace[n % kCdTraceRecords].kind, 'M');
  EXPECT_EQ(trace[n % kCdTraceRecords].a, 2);
  EXPECT_EQ(irq_flag(), 5);
  EXPECT_EQ(response(), (std::vector<uint8_t>{0x11, 0x08}));
  ack();
  // The lid time counts from the insertion, so the cycles already spent since t0 are taken off.
  run(kCdLidOpenCycles - (sched_now() - t0));
  EXPECT_TRUE(cdrom_disc_present());
  // The lid has closed, but the first GetStat still reports the shell bit (0x10) beside the motor
  // bit (0x02).
  EXPECT_EQ(exec(0x01), (std::vector<uint8_t>{0x12}));

  // An image that cannot be opened: the lid still cycles, the drive stays empty.
  EXPECT_FALSE(cdrom_insert_disc(3));
  EXPECT_EQ(cdrom_get_mounted_disc(), 0);
  ack();
  run(kCdLidOpenCycles);
  EXPECT_FALSE(cdrom_disc_present());
  EXPECT_EQ(g_cdrom.stat & kStatShellOpen, kStatShellOpen);

  // A one-disc roster gives slot names without a disc number.
  cdrom_set_disc_roster(roster, 1, 0);
  ASSERT_TRUE(cdrom_insert_disc(1));
  EXPECT_EQ(savestate_get_disc_suffix(), 0);
}

TEST_F(DriveRosterTest, RoutesFollowTheGuestsSetlocs) {
  // Both routes arm on LBA 100 and differ in their first entry, so the Setloc after the arming one
  // decides which becomes active.
  const int32_t a[] = {200, 300}, b[] = {250};
  cdrom_add_warm_route(100, a, 2, 64);
  cdrom_add_warm_route(100, b, 1, 5000);
  // The requested rate of 5000 is capped at 4096.
  EXPECT_EQ(g_cdrom_routes.routes[1].rate, 4096);
  setloc(100);
  EXPECT_EQ(g_cdrom_routes.armed, 1);
  setloc(250);
  EXPECT_EQ(g_cdrom_routes.active, 1);
  EXPECT_EQ(g_cdrom_routes.active_route, 1);
  // Route 1 has no entry 300, so this Setloc drops the route and counts a mismatch.
  setloc(300);
  EXPECT_EQ(g_cdrom_routes.active, 0);
  EXPECT_EQ(g_cdrom_routes.matches, 1u);
  EXPECT_EQ(g_cdrom_routes.mismatches, 1u);

  // 100 arms, 200 selects route 0, the repeated 200 neither advances nor breaks it, and 300 takes
  // the second entry, leaving next_entry at 2. The whole sequence adds one to `matches`, not one
  // per entry.
  for (int32_t lba : {100, 200, 200, 300}) setloc(lba);
  EXPECT_EQ(g_cdrom_routes.active_route, 0);
  EXPECT_EQ(g_cdrom_routes.next_entry, 2);
  char json[512];
  cdrom_warm_route_json(json, sizeof json);
  EXPECT_STREQ(json,
               "\"configured\":1,\"enabled\":1,\"armed\":0,\"active\":1,\"routes\":2,"
               "\"active_route\":0,\"arm_lba\":100,\"route_entries\":2,\"next_entry\":2,"
               "\"rate\":64,\"matches\":2,\"mismatches\":1,\"sectors\":0,\"consumer_waits\":0,"
               "\"consumer_wait_cycles\":0");
  cdrom_enable_warm_routes(0);
  EXPECT_EQ(g_cdrom_routes.active, 0);
  setloc(100);
  EXPECT_EQ(g_cdrom_routes.armed, 0);  // disabled: no bookkeeping

  // Refused: 65 entries, a 17th route, no entries, a negative arm.
  std::vector<int32_t> many(65, 1);
  cdrom_add_warm_route(1, many.data(), 65, 8);
  cdrom_add_warm_route(1, many.data(), 0, 8);
  cdrom_add_warm_route(-1, many.data(), 1, 8);
  cdrom_add_warm_route(1, nullptr, 1, 8);
  EXPECT_EQ(g_cdrom_routes.route_count, 2);
  // These have the largest accepted length, 64 entries. Two routes exist already, so fourteen of
  // the fifteen fit and the last is refused.
  for (int i = 0; i < 15; ++i) cdrom_add_warm_route(i, many.data(), 64, 8);
  EXPECT_EQ(g_cdrom_routes.route_count, 16);
  cdrom_init(nullptr);
  EXPECT_EQ(g_cdrom_routes.route_count, 0);
}

TEST_F(DriveRosterTest, ActiveRouteReadsAtItsRateBehindTheHandshake) {
  const int32_t lbas[] = {22};
  cdrom_add_warm_route(16, lbas, 1, 64);
  exec(0x0E, {0x80});
  setloc(16);
  // The first Setloc arms the route and the second activates it. Both must come before the ReadN
  // for the read to run at the route's rate.
  setloc(22);
  ASSERT_EQ(g_cdrom_routes.active, 1);
  exec(0x06);
  std::vector<uint64_t> at;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(wait_flag(2000000, 1), 1);
    at.push_back(sched_now());
    ack();
  }
  // Only the gaps are compared, because the first interrupt also includes the read's seek. At rate
  // 64 a sector comes every 8,820 cycles, against 225,792 at normal double speed.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(at[i] - at[i - 1], 8820u) << i;
  EXPECT_GE(g_cdrom_routes.sectors, 4u);

  // A guest that does not take its sector: the route waits instead of holding or losing one.
  ASSERT_EQ(wait_flag(2000000, 1), 1);
  // Long enough for eleven more sectors at 8,820 cycles each, had the route not waited for the
  // acknowledge.
  run(100000);
  EXPECT_EQ(g_cdrom.held, 0);
  EXPECT_GT(g_cdrom_routes.consumer_waits, 0u);
  ack();

  cdrom_enable_warm_routes(0);  // the normal rate at once
  const uint64_t t = sched_now();
  ASSERT_EQ(wait_flag(2000000, 16), 1);
  EXPECT_GT(sched_now() - t, 8820u);
}

TEST_F(DriveRosterTest, TraceRingAndSnapshot) {
  cdrom_trace_clear();
  for (int i = 0; i < 70000; ++i) cdrom_read_register(0x1F801800);
  const CdromTraceRecord* trace = nullptr;
  EXPECT_EQ(cdrom_trace_ring(&trace), 70000u);
  // Numbers start at 1 and the ring holds 65,536 records, so number 70,000 lands at 70,000 -
  // 65,536 = 4,464. The next index still holds its record from the first lap.
  EXPECT_EQ(trace[4464].number, 70000u);
  EXPECT_EQ(trace[4464].kind, 'R');
  EXPECT_EQ(trace[4465].number, 4465u);  // not yet overwritten
  CdromSnapshot one, two;
  // Different fill patterns make the comparison fail if the snapshot leaves even one byte
  // unwritten, padding included.
  std::memset(&one, 0xAA, sizeof one);
  std::memset(&two, 0x55, sizeof two);
  cdrom_fill_debug_state(&one);
  cdrom_fill_debug_state(&two);
  EXPECT_EQ(std::memcmp(&one, &two, sizeof one), 0);
  EXPECT_EQ(one.trace_count, 70000u);
}

TEST_F(DriveRosterTest, CommandHistoryAndSectorDump) {
  cdrom_command_history_clear();
  cdrom_trace_clear();
  exec(0x02, {0x00, 0x02, 0x16});
  command(0x01);
  settle();
  command(0x01);  // written while the first GetStat answer waits: queued
  const CdromCommandRecord* h = nullptr;
  ASSERT_EQ(cdrom_command_history(&h), 3u);
  // Records are numbered from 1, so h[1] is the Setloc, h[2] the first GetStat and h[3] the queued
  // one.
  EXPECT_EQ(h[1].kind, 'C');
  EXPECT_EQ(h[1].opcode, 0x02);
  EXPECT_EQ(h[1].param_count, 3);
  EXPECT_EQ(h[1].params[2], 0x16);
  EXPECT_EQ(h[3].kind, 'Q');
  EXPECT_EQ(h[3].opcode, 0x01);

  uint8_t info[28];
  uint8_t buf[4096];
  EXPECT_EQ(cdrom_sector_dump(0, sizeof buf, buf, info), 0u);  // nothing read yet
  ack();  // the queued GetStat runs
  settle();
  ack();
  exec(0x06);
  ASSERT_EQ(wait_flag(2000000), 1);
  EXPECT_EQ(cdrom_sector_dump(0, sizeof buf, buf, info), 2048u);
  int32_t lba = 0;
  // The sector's LBA is the 32-bit value at byte 12 of the info block; 00:02:16 is 2 * 75 + 16 -
  // 150 = 16.
  std::memcpy(&lba, info + 12, 4);
  EXPECT_EQ(lba, 16);
  // A dump stops at the sector's end: from offset 2,000 only 48 of 2,048 bytes remain. An offset
  // at the end or below zero gives nothing, and the info pointer may be null.
  EXPECT_EQ(cdrom_sector_dump(2000, sizeof buf, buf, nullptr), 48u);
  EXPECT_EQ(cdrom_sector_dump(2048, sizeof buf, buf, nullptr), 0u);
  EXPECT_EQ(cdrom_sector_dump(-1, sizeof buf, buf, nullptr), 0u);
  EXPECT_EQ(cdrom_delivered_count(), 1u);
}

TEST_F(DriveRosterTest, LoadBurstsKeepLoadingActiveForThirtyFrames) {
  // The burst count is compared with this starting value, not with zero.
  const uint32_t before = cdrom_load_burst_count();
  g_guest_frame = 1000;
  exec(0x0E, {0x80});
  exec(0x02, {0x00, 0x02, 0x16});
  exec(0x06);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(wait_flag(2000000), 1);
    ack();
  }
  EXPECT_TRUE(cdrom_loading_active());  // reading
  exec(0x09);                           // Pause
  // Gives the Pause time to finish; the burst is looked up only once the drive has stopped
  // reading.
  run(3000000);
  ack();
  ASSERT_EQ(g_cdrom.reading, 0);
  CdromLoadBurst b[2];
  ASSERT_GE(cdrom_get_load_bursts(b, 2), 1);
  EXPECT_EQ(cdrom_load_burst_count(), before + 1);
  EXPECT_GE(b[0].sectors, 3);
  EXPECT_EQ(b[0].last_frame, 1000);
  EXPECT_EQ(b[0].divisor, g_cdrom.speed_divisor);
  EXPECT_EQ(cdrom_get_load_bursts(b, 0), 0);
  // The last sector came in frame 1000, so frame 1030 is the last that still counts as loading.
  g_guest_frame = 1030;
  EXPECT_TRUE(cdrom_loading_active());
  g_guest_frame = 1031;
  EXPECT_FALSE(cdrom_loading_active());
  // The frame counter is a global that outlives this test, so it goes back to zero.
  g_guest_frame = 0;
}

TEST_F(DriveRosterTest, TimingReportOfPromptlyTakenSectors) {
  // Moves the clock off zero before the reset, so the 1,000-cycle window below must be measured
  // from the reset.
  run(12345);
  cdrom_timing_reset();
  run(1000);
  char json[2048];
  cdrom_timing_json(json, sizeof json);
  const std::string fresh(json);
  EXPECT_EQ(fresh.rfind("\"stream_starts\":0,\"records\":0,\"dropped\":0,", 0), 0u) << fresh;
  EXPECT_NE(fresh.find("\"window_cycles\":1000,"), std::string::npos) << fresh;

  exec(0x0E, {0x80});
  exec(0x02, {0x00, 0x02, 0x16});
  exec(0x06);
  // Taken before the first sector arrives, so it is the number that sector's timing record will
  // get.
  const uint64_t first = cdrom_timing_count() + 1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(wait_flag(2000000, 1), 1);
    run(5000);  // the line rises 5,000 cycles after the INT1
    ack();
  }
  CdromTimingRecord r;
  ASSERT_TRUE(cdrom_timing_record(first, &r));
  EXPECT_EQ(r.lba, 16);
  EXPECT_EQ(r.flags, kCdTimingRead | kCdTimingDelivered | kCdTimingRaised);
  // Nothing was waiting to be acknowledged, so the sector was delivered in the cycle it was read;
  // only the interrupt line came later.
  EXPECT_EQ(r.delivered - r.read, 0u);
  EXPECT_EQ(r.raised - r.read, 5000u);
  EXPECT_FALSE(cdrom_timing_record(cdrom_timing_count() + 1, &r));
  cdrom_timing_json(json, sizeof json);
  const std::string rep(json);
  EXPECT_NE(rep.find("\"arm_delay_max\":0,"), std::string::npos) << rep;
  EXPECT_NE(rep.find("\"exposure_delay_max\":5000,"), std::string::npos) << rep;
  EXPECT_NE(rep.find("\"read_start_count\":1,"), std::string::npos) << rep;
  EXPECT_NE(rep.find("\"lost\":0,"), std::string::npos) << rep;
}

TEST_F(DriveRosterTest, SectorHistoryRecordsEachSectorRead) {
  cdrom_sector_history_clear();
  exec(0x0E, {0x80});
  exec(0x02, {0x00, 0x02, 0x16});
  exec(0x06);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(wait_flag(2000000), 1);
    ack();
  }
  const CdromSectorRecord* h = nullptr;
  ASSERT_GE(cdrom_sector_history(&h), 2u);
  EXPECT_EQ(h[1].lba, 16);
  EXPECT_EQ(h[2].lba, 17);
  EXPECT_EQ(h[1].length, 2048);
  EXPECT_EQ(h[1].packing & 0xFF, 0x80u);  // the drive mode
  EXPECT_EQ(h[1].packing >> 56, 1u);      // stored
  EXPECT_EQ(h[1].preview_length, 128);
  // Sector 17 is still the newest one read, so the drive's last-sector buffer can be checked
  // against its preview.
  EXPECT_EQ(std::memcmp(h[2].preview, g_cdrom.last_sector, 128), 0);
}
