// The tables through which the devices reach the layers above them, empty until those layers
// install their entries, and the words the hot paths test.
#include "core/mod_slots.h"
#include "core/overlay_slots.h"
#include "core/render_pass_slots.h"

// As namespace-scope objects, the slot tables are zeroed before any initializer code runs, so a
// forwarder called early in startup finds a null entry and takes its fallback.
OverlaySlots g_overlay_slots;
uint32_t native_overlay_depth;
uint32_t native_exec_on;

ModSlots g_mod_slots;
uint32_t call_hook_total;
uint32_t entry_hook_count;
uint32_t memory_hook_count;
uint32_t mod_boot_trigger_armed;
uint32_t mod_disc_plan_armed;
uint64_t mod_frame_counter;
// The one atomic among these words; the others are plain globals, so concurrent access to them
// needs synchronisation elsewhere.
std::atomic<uint8_t> g_xlate_flags{0};

// io_group_reads_ok ORs this with the lockstep, capture and trace words: a nonzero value here
// makes a group leave its device-page reads to the step.
uint32_t render_pass_active;
RenderPassSlots g_render_pass_slots;

// ---- The forwarding functions: out of line, so that a device's call compiles as it did when it
// called the layer directly, and an empty slot gives the layer's answer while it is off ----

int try_native_overlay(CpuContext* ctx, uint32_t target) {
  // The slot is read once into a local, so the null test and the call use the same pointer; the
  // forwarders below follow the same pattern.
  auto f = g_overlay_slots.try_native;
  return f ? f(ctx, target) : 0;
}

int native_overlay_dispatch(CpuContext* ctx, uint32_t target) {
  auto f = g_overlay_slots.dispatch;
  return f ? f(ctx, target) : 0;
}

int native_overlay_has_function(uint32_t phys) {
  auto f = g_overlay_slots.has_function;
  return f ? f(phys) : 0;
}

// Answers true for every address while the slot is empty, unlike the neighbouring queries, whose
// empty answer is 0.
bool native_overlay_refuses_at_once(uint32_t address) {
  auto f = g_overlay_slots.refuses_at_once;
  return f ? f(address) : true;
}

void native_overlay_count_refusals(uint32_t address, uint64_t n) {
  if (auto f = g_overlay_slots.count_refusals) f(address, n);
}


// The fallback clears the flag as well as returning 0, so a caller never reads an unset byte. Only
// the fallback checks flag_out for null; an installed entry gets the pointer as passed.
uint32_t overlay_occupancy_crc(uint32_t addr, uint8_t* flag_out) {
  if (auto f = g_overlay_slots.occupancy_crc) return f(addr, flag_out);
  if (flag_out) *flag_out = 0;
  return 0;
}

int request_native_overlay_escape() {
  auto f = g_overlay_slots.request_escape;
  return f ? f() : 0;
}

// With an empty slot this simply returns, so a caller cannot count on control leaving here.
void native_overlay_escape_to(uint64_t nested_count) {
  if (auto f = g_overlay_slots.escape_to) f(nested_count);
}

void native_overlay_reset_state() {
  if (auto f = g_overlay_slots.reset_state) f();
}

void clear_write_watch_bitmap() {
  if (auto f = g_overlay_slots.clear_write_watch) f();
}

void write_watch_mark(uint32_t phys) {
  if (auto f = g_overlay_slots.write_watch_mark) f(phys);
}

void blacklist_self_modifying_overlay(uint32_t phys, uint32_t width) {
  if (auto f = g_overlay_slots.blacklist_self_modifying) f(phys, width);
}

void bump_code_write_stamp() {
  if (auto f = g_overlay_slots.bump_code_write_stamp) f();
}

void shard_regions_force_revalidate() {
  if (auto f = g_overlay_slots.force_revalidate) f();
}

void preserve_outgoing_capture(uint32_t address, uint32_t size) {
  if (auto f = g_overlay_slots.preserve_outgoing_capture) f(address, size);
}

void capture_overlay_on_load(uint32_t address, uint32_t size, const uint8_t* bytes) {
  if (auto f = g_overlay_slots.capture_on_load) f(address, size, bytes);
}

// Null while the slot is empty, so the result needs a test before use.
const HostCallbackTable* fill_host_callback_table() {
  auto f = g_overlay_slots.host_callback_table;
  return f ? f() : nullptr;
}

int run_mod_call_hooks(CpuContext* ctx, uint32_t address) {
  auto f = g_mod_slots.call_hooks;
  return f ? f(ctx, address) : 0;
}

int run_mod_entry_hooks(CpuContext* ctx, uint32_t address) {
  auto f = g_mod_slots.entry_hooks;
  return f ? f(ctx, address) : 0;
}

void run_mod_instruction_hooks(CpuContext* ctx, uint32_t pc, uint32_t instruction) {
  if (auto f = g_mod_slots.instruction_hooks) f(ctx, pc, instruction);
}

// The fallback must hand back the address itself: 0x80010000 in gives 0x80010000 out, where a 0
// would move the access to address 0.
uint32_t run_mod_address_hooks(CpuContext* ctx, uint32_t pc, uint32_t instruction, uint32_t address) {
  auto f = g_mod_slots.address_hooks;
  return f ? f(ctx, pc, instruction, address) : address;
}

void apply_mod_plan_at_boot(uint32_t pc) {
  if (auto f = g_mod_slots.apply_plan_at_boot) f(pc);
}

bool mod_boot_trigger_at(uint32_t pc) {
  auto f = g_mod_slots.boot_trigger_at;
  return f && f(pc);
}

int mod_guard_active() {
  auto f = g_mod_slots.guard_active;
  return f ? f() : 0;
}

int mod_hook_running() {
  auto f = g_mod_slots.hook_running;
  return f ? f() : 0;
}

// Returning the entry's void call skips the fallback. Without an entry the snapshot is still
// value-initialized, so it holds defined contents if an entry is installed before the matching
// restore.
void save_mod_hook_context(ModHookContextSnapshot* out) {
  if (auto f = g_mod_slots.save_hook_context) return f(out);
  if (out) *out = ModHookContextSnapshot{};
}

void restore_mod_hook_context(const ModHookContextSnapshot* in) {
  if (auto f = g_mod_slots.restore_hook_context) f(in);
}

// An installed entry replaces the increment too: the early return means the counter moves only if
// that entry advances it. With the slot empty, three calls take it from 0 to 3.
void run_mod_frame_callbacks() {
  if (auto f = g_mod_slots.frame_callbacks) return f();
  ++mod_frame_counter;
}

uint32_t match_mod_gpu_packet(uint32_t address, const uint32_t* words, uint32_t count) {
  auto f = g_mod_slots.match_gpu_packet;
  return f ? f(address, words, count) : 0;
}

// On the fallback's 0 neither float is written, so the caller must test the result before reading
// them.
int read_mod_packet_params(uint32_t address, float* a3, float* b6) {
  auto f = g_mod_slots.packet_params;
  return f ? f(address, a3, b6) : 0;
}

bool read_appended_disc_sector(uint32_t lba, bool raw, uint8_t* out, uint32_t size) {
  auto f = g_mod_slots.appended_sector;
  return f ? f(lba, raw, out, size) : false;
}

uint32_t get_appended_track_start() {
  auto f = g_mod_slots.appended_track_start;
  return f ? f() : 0;
}

// Passes the value through when empty, so a leadout of 200000 stays 200000 rather than collapsing
// to 0.
uint32_t extend_disc_leadout(uint32_t leadout) {
  auto f = g_mod_slots.extend_leadout;
  return f ? f(leadout) : leadout;
}

uint32_t get_mod_disc_track_count() {
  auto f = g_mod_slots.track_count;
  return f ? f() : 0;
}

// The empty answer 0 looks like a valid start; get_mod_disc_track_count, also 0 then, tells the
// two apart.
uint32_t get_mod_disc_track_start(uint32_t n) {
  auto f = g_mod_slots.track_start;
  return f ? f(n) : 0;
}

// The fallback's 0 leaves both out and source unwritten.
int32_t read_mod_audio_sector(uint32_t lba, uint8_t* out, uint32_t size, uint32_t* source) {
  auto f = g_mod_slots.audio_sector;
  return f ? f(lba, out, size, source) : 0;
}

int render_pass_device_guard(uint32_t phys, uint32_t width) {
  auto f = g_render_pass_slots.device_guard;
  return f ? f(phys, width) : 1;
}

// The empty answer is 5, not 0, and the fallback neither reads desc nor performs the store, so
// callers must handle that code even with no layer installed.
int render_pass_checkpoint_store(const RenderPassStoreDesc* desc, uint32_t addr, uint32_t value,
                                        uint32_t width) {
  auto f = g_render_pass_slots.checkpoint_store;
  return f ? f(desc, addr, value, width) : 5;
}
