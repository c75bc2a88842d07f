#pragma once
// Precision tracking (PGXP): sub-pixel and depth shadows of the screen coordinates the GTE
// produces, carried through CPU registers and guest memory until a GPU packet reads them back.
//
// Every tracked 32-bit quantity (CPU and GTE registers, RAM, extra heap, expansion region 1,
// scratchpad) has a PgxpValue beside it. A record is trusted only while its epoch is the current
// one and the word still holds the integer the record was made for, so a stale shadow never
// moves geometry. Everything here runs on the emulation thread.
#include <cstddef>
#include <cstdint>

struct CpuContext;
struct GteWork;

// ---- records -----------------------------------------------------------------------------------
// Flag bits of PgxpValue::flags.
enum : uint16_t {
  kPgxpLow = 1,         // x16 valid
  kPgxpHigh = 2,        // y16 valid
  kPgxpDepth = 4,       // z valid
  kPgxpProjection = 8,  // projection record valid
  kPgxpLooseLow = 16,   // x16 accepted within (-1, +2) units of the integer
  kPgxpLooseHigh = 32,
};

#pragma pack(push, 1)
struct PgxpValue {
  int32_t x16;  // low half, 16.16
  int32_t y16;  // high half, 16.16
  uint16_t z;
  uint16_t flags;
  uint32_t value;  // the word the record describes
  uint32_t epoch;  // live while equal to the current epoch
  float projection[4];
};
#pragma pack(pop)
static_assert(sizeof(PgxpValue) == 36);

struct PgxpPrecise {
  double precise;
  uint32_t word;
  uint32_t epoch;
};

// Table sizes.
constexpr uint32_t kPgxpShadowRecords = 0x440000;
constexpr uint32_t kPgxpStoreRingSize = 0x40000;
constexpr uint32_t kPgxpTriRingSize = 0x10000;
constexpr uint32_t kPgxpMissRingSize = 8192;

// ---- CPU hooks: called after the instruction's architectural effect ------------------------
// Register numbering of the CPU tables: 0-31 general registers, 32 HI, 33 LO.
void pgxp_hook_load(CpuContext* ctx, uint32_t insn, uint32_t address, uint32_t value);
void pgxp_hook_store(CpuContext* ctx, uint32_t insn, uint32_t address, uint32_t value);
// `a` is rs (rt for shifts), `b` is rt (the shift amount for shifts; unused for immediates).
void pgxp_hook_alu(CpuContext* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void pgxp_hook_muldiv(CpuContext* ctx, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs_value,
                      uint32_t rt_value);
// COP2 moves (MFC2/CFC2/MTC2/CTC2/LWC2/SWC2); `address` is 0 for register moves.
void pgxp_hook_cop2(CpuContext* ctx, uint32_t insn, uint32_t value, uint32_t address);

// The same five hooks as a table for compiled code, in slot order: loads, stores, arithmetic and
// logic, multiply and divide, coprocessor transfers.
struct PgxpCpuHooks {
  void (*on_load)(CpuContext* ctx, uint32_t insn, uint32_t address, uint32_t value);
  void (*on_store)(CpuContext* ctx, uint32_t insn, uint32_t address, uint32_t value);
  void (*on_alu)(CpuContext* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
  void (*on_muldiv)(CpuContext* ctx, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs_value,
                    uint32_t rt_value);
  void (*on_cop2_move)(CpuContext* ctx, uint32_t insn, uint32_t value, uint32_t address);
};
extern const PgxpCpuHooks pgxp_cpu_hooks;

// ---- memory-side notifications --------------------------------------------------------------
// A DMA transfer or the host is about to write the word at this address: its record dies.
void pgxp_track_store(uint32_t address);
// After an SWC2 of GTE data register `reg` to `address` (screen XY registers 12-15 only).
void pgxp_track_gte_store(uint32_t address, uint32_t reg);

// ---- control ----------------------------------------------------------------------------------
// Enables (allocating the memory shadow and the store ring on first use) or disables memory
// tracking. A failed allocation prints one line and leaves tracking off.
void pgxp_alloc_shadow(int on);
int pgxp_get_enabled();
int pgxp_get_active();
void pgxp_set_cpu_mode(int on);
int pgxp_get_cpu_mode();
void pgxp_set_projection_correction(int on);
int pgxp_get_projection_correction();
void pgxp_set_tolerance(float tolerance);
float pgxp_get_tolerance();
void pgxp_set_position_fallback(int on);
int pgxp_get_position_fallback();
void pgxp_set_preserve_projection(int on);
int pgxp_get_preserve_projection();
void pgxp_set_culling(int on);
int pgxp_get_culling();
// The mod runtime's "pgxp" enhancement request, latched until the geometry settings take it.
struct PgxpFeature {
  int requested, cpu_mode, culling;
};
void pgxp_request_feature(int on, int cpu_mode, int culling);
PgxpFeature pgxp_take_feature();
PgxpFeature pgxp_peek_feature();
void pgxp_clear_feature();
void pgxp_suspend();
void pgxp_resume();
// Invalidates every record (deferred while suspended).
void pgxp_bump_epoch();

// ---- GTE side ---------------------------------------------------------------------------------
void pgxp_gte_command_start(uint32_t function);
void pgxp_push_screen_xy(int32_t x16, int32_t y16, uint16_t z, uint32_t packed);
void pgxp_set_projection(const float projection[4]);
void pgxp_gte_register_written(uint32_t reg, uint32_t value);
void pgxp_store_gte_register(uint32_t address, uint32_t reg);
bool pgxp_store_moved_sxy(uint32_t address, uint32_t reg, uint32_t old_packed, uint32_t new_packed);

// What MVMVA hands over for its precise re-computation.
struct PgxpMvmvaOp {
  uint32_t word;         // command word
  uint32_t matrix;       // mx field: 0 RT, 1 light, 2 light colour, 3 hardware garbage matrix
  uint32_t vector;       // v field: 0..2 V0..V2, 3 IR1..IR3
  uint32_t translation;  // cv field: 0 TR, 1 BK, 2 FC, 3 none
  int32_t mac[3];        // MAC1..MAC3 results
  int16_t ir[3];         // IR1..IR3 results
  uint32_t flag;         // FLAG after the command
  int16_t m[9];          // the matrix used
  int32_t v[3];          // the vector used (before the command)
  int32_t t[3];          // the translation used
  int32_t shift;         // 12 or 0
};
void pgxp_precise_mvmva(const PgxpMvmvaOp* op);

// Preserve projection: the precise RTPS position from the unshifted sums. False when an input
// condition fails; x16 and y16 are 16.16 and clamped to [-0x10000000, 0xFFFFFFF].
struct PgxpProjectionIn {
  int64_t mac[3];  // unshifted sums
  int32_t shift;   // must be 12
  int32_t ir1, ir2;
  uint32_t sz3, h;
  int32_t ofx, ofy;
  int32_t num, den;  // horizontal scale
};
bool pgxp_precise_projection(const PgxpProjectionIn* in, int32_t* x16, int32_t* y16);
bool pgxp_check_projection(int32_t x16, int32_t y16, uint32_t packed);
// Precise NCLIP of SXY0..SXY2: false unless all three records are live and consistent.
bool pgxp_precise_nclip(uint32_t sxy0, uint32_t sxy1, uint32_t sxy2, int64_t* out);

// The RTPS/RTPT captures of one projected vertex, after the SXY push (GTE calls this only while
// tracking is not suspended).
struct PgxpVertexCapture {
  int64_t sum_x, sum_y;  // the screen sums (X term + OFX, Y term + OFY), unclamped
  int64_t mac[3];        // the unshifted transformation sums
  int32_t shift;         // 12 or 0
  int32_t lm;
  int32_t ir1, ir2;
  int32_t mac1, mac2;  // MAC1, MAC2 after the shift
  uint16_t sz3;
  uint32_t h;  // effective projection distance
  int32_t ofx, ofy;
  int32_t num, den;  // horizontal scale of the X term (1/1 when none)
  int32_t custom;    // the camera's own projection replaced the screen sums
  uint32_t sxy2;     // the pushed SXY word
};
void pgxp_capture_vertex(const PgxpVertexCapture* c);

// SXY FIFO copies (index 0-3 = GTE data registers 12-15).
bool pgxp_read_sxy(uint32_t index, uint32_t value, PgxpValue* out);
PgxpValue pgxp_get_sxy(uint32_t index);
void pgxp_set_sxy(uint32_t index, const PgxpValue& v);
bool pgxp_read_sxy_projection(uint32_t index, uint32_t value, float out[4]);

// ---- GPU side ---------------------------------------------------------------------------------
// Precise position of the vertex word at `address` (0xFFFFFFFF: not from guest memory) whose
// current value is `packed` and whose decoded integer coordinates are x, y: 2 from the shadow,
// 1 from the screen-vertex table, 0 none. Outputs 16.16 positions and the depth (0 if none).
int pgxp_lookup_vertex(uint32_t address, uint32_t packed, int32_t x, int32_t y, int32_t* x16,
                       int32_t* y16, uint16_t* z);
int pgxp_has_vertex(uint32_t address, uint32_t packed, int32_t x, int32_t y);
int pgxp_lookup_depth(uint32_t address, uint32_t packed, int32_t* x16, int32_t* y16, uint16_t* z);
bool pgxp_read_projection(uint32_t address, uint32_t value, float out[4]);

// ---- checkpoints and diagnostics ------------------------------------------------------------
uint32_t pgxp_get_epoch();
void pgxp_set_epoch(uint32_t epoch);
uint32_t pgxp_get_hold();
void pgxp_checkpoint_begin();
void pgxp_checkpoint_rollback();

struct PgxpPeek {
  int live;
  uint32_t value;
  uint16_t flags;
  int32_t x16, y16;
  uint16_t z;
};
// kind 0: memory record of address key; 1: CPU register key (0-33); 2: GTE data register key.
bool pgxp_peek(int kind, uint32_t key, PgxpPeek* out);

struct PgxpWordRecord {
  uint32_t address, value, epoch;
  int live_matching;
  PgxpValue record;
};
bool pgxp_read_word(uint32_t address, uint32_t value, PgxpWordRecord* out);
// Inside a checkpoint only: kind 0 clears the record, kind 1 writes the saved fields back.
struct PgxpSavedWord {
  int kind;
  uint32_t address, value, epoch;
  PgxpValue record;
};
bool pgxp_restore_word(uint32_t address, uint32_t value, const PgxpSavedWord* saved);

#pragma pack(push, 1)
struct PgxpStoreTrace {
  uint64_t seq;
  uint32_t f, pc, a, v;
  uint8_t op, reg, src_live, zero;
  uint16_t src_flags, dst_flags;
  int32_t x16, y16;
};
#pragma pack(pop)
struct PgxpMissEntry {
  uint64_t seq;
  uint32_t addr, packet, shadow;
  uint8_t flags, live, reason;  // reason 1 untracked, 2 mismatch, 3 partial, 4 no_z
};
struct PgxpTriRecord {
  uint64_t seq;
  uint8_t pass;
  uint8_t data[55];  // laid out by the writer
};
struct PgxpRingView {
  const void* base;
  uint32_t capacity;
  uint64_t count;
};
PgxpRingView pgxp_store_ring_view();
PgxpRingView pgxp_tri_ring_view();
PgxpRingView pgxp_miss_ring_view();
void pgxp_tri_ring_push(const PgxpTriRecord& record);
void pgxp_set_trace_context(const uint32_t* frame, const uint32_t* pc);
const char* pgxp_miss_reason_name(uint8_t reason);

// The statistics block, in this order.
struct PgxpStats {
  uint64_t lookups, dataflow_hit, fallback_hit, native, value_mismatch, trunc_reject,
      tolerance_reject, depth_only, w_valid, produced, swc2_stores, ppp_produced,
      ppp_window_fallback, tri_precise, tri_mixed, tri_native, rect_bypass, rect_partial,
      nclip_precise, nclip_disagree, nclip_corrected;
  uint64_t word_lookups, word_hit, word_untracked, word_mismatch, word_partial, word_no_z;
};
static_assert(sizeof(PgxpStats) == 27 * 8);
void pgxp_get_stats(PgxpStats* out);
void pgxp_count_rect(int bypass);
void pgxp_count_nclip(int disagree, int corrected);
void pgxp_count_triangle(int precise_vertices);

// ---- vertex cache / screen-vertex table ------------------------------------------------------
// Vertex cache: the view-space source of each projected vertex, per screen pixel.
struct PgxpCacheRecord {
  uint32_t hash, key;
  int32_t x, y, z;
  uint32_t h;
};
void vertex_cache_enable(int on);
int vertex_cache_allocated();
bool pgxp_vertex_cache_allocated();
// packed = the new SXY word, key = guest return address AND 0x1FFFFFFF, v = model-space vertex.
void pgxp_cache_vertex(uint32_t packed, uint32_t key, int16_t vx, int16_t vy, int16_t vz,
                       const GteWork* work);
int vertex_cache_lookup(uint32_t packed, PgxpCacheRecord out[2]);

// Screen-vertex table: the 16.16 screen position of each projected vertex, per pixel.
void set_geometry_correction(int on);
int get_geometry_correction();
// New table frame after a state load (bumps the epoch too).
void screen_table_new_frame();
// Once per host frame, from the host's frame step: records the host frame number for the vertex
// cache and starts a new screen-table frame (no epoch bump; deferred while the table is held).
void pgxp_host_frame(uint32_t host_frame);
void screen_table_hold();
// Whether the table is held (a re-run replays the frame), and its current frame stamp.
int screen_table_held();
uint32_t screen_table_stamp();
void screen_table_release();
int screen_table_lookup(uint32_t packed, int32_t* x16, int32_t* y16);
int screen_table_peek(uint32_t packed, int32_t* x16, int32_t* y16);
void screen_table_stats(uint32_t* lookups, uint32_t* hits, uint32_t* unrecorded, uint32_t* ambiguous);
void screen_table_checkpoint_begin();
void screen_table_checkpoint_end();
int lookup_precise_depth(uint32_t address, uint32_t packed, int32_t* x16, int32_t* y16, uint16_t* z);
// RTPS capture of one vertex into the table (sums are the unclamped low 32 bits).
void screen_table_capture(int16_t sx, int16_t sy, int32_t sum_x, int32_t sum_y);

// ---- geometry settings ------------------------------------------------------------------------
struct GeometrySettings {
  int32_t geometry_correction;
  int32_t perspective_texturing;
  int32_t pgxp_cpu_mode;
  float pgxp_tolerance;
  int32_t pgxp_position_fallback;
  int32_t tolerance_set;
  int32_t position_fallback_set;
  int32_t pgxp_preserve_projection;
  int32_t pgxp_mod_only;
  int32_t netplay;
};
struct GeometryReport {
  int32_t geometry_correction, perspective_texturing, pgxp_cpu_mode;
  int32_t env_geometry_correction, env_perspective_texturing, env_pgxp_cpu_mode, env_pgxp_culling;
  int32_t mod_requested, mod_cpu_mode, mod_culling;
  int32_t pgxp_mod_only, netplay;
};
struct GeometryDecision {
  bool geometry_correction, perspective_texturing, cpu_mode, culling;
};
GeometryDecision apply_geometry_settings(const GeometrySettings& settings, GeometryReport* report);
// The mod runtime's "pgxp" enhancement: tracking (geometry correction) on or off with its CPU-mode
// and culling switches, at once and latched for the next settings pass; returns the culling switch.
int pgxp_apply_mod_selection(int enable, int cpu_mode, int culling);
enum class EnvVar : uint16_t;  // config/env_table.h
// -1 when the variable is absent, 0 when it is empty or begins with "0", else 1.
int geometry_env_switch(EnvVar var);
