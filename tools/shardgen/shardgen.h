#pragma once
// The shard generator: turns the functions named by an overlay capture into C++ against the
// translated-code contract, one shard library per captured run of pages, with its ".ranges"
// manifest. Each instruction becomes the interpreter's own step for that constant word, so the
// compiler folds the decode away and the native run charges and changes exactly what the
// interpreted run does; every control transfer goes through the interpreter's transfer
// settlement (the safe point) and either continues inside the function or leaves it with the
// next guest address in the context.
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/shard_cache.h"

namespace shardgen {

// Bumped (in overlay/shard_cache.h, whose codegen hash follows it) whenever the emitted code
// changes meaning.
constexpr uint32_t kGeneratorVersion = kShardGeneratorVersion;

struct CaptureRecord {
  uint32_t load_addr = 0;  // kseg0 address of the first byte
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> entries;  // kseg0 dispatch entries inside the record
  // The boot ROM's kernel image as copied to low RAM: its functions may be translated (a capture's
  // kernel area stays with the interpreter); their loads are steps (the software load slot).
  bool kernel = false;
};

// Reads the records of a captures file; false with a reason when the text is not one.
bool parse_captures(const std::string& text, std::vector<CaptureRecord>* out, std::string* error);
bool base64_decode(const std::string& text, std::vector<uint8_t>* out);

struct Function {
  uint32_t address = 0;
  std::vector<uint32_t> words;  // every instruction address (kseg0), sorted
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // start, length (kseg0)
  uint32_t crc = 0;
};

// Finds the extent of the function at entry; false with the reason when it cannot be
// translated (it is left to the interpreter).
bool discover_function(const CaptureRecord& record, uint32_t entry, Function* out, std::string* reason);

// The most text a generated unit holds: a compile's time and memory grow with its largest unit
// (a 1.2 MB unit took 546 MiB at -O1 and over 1 GiB at -O2), so a body larger than this is cut
// into pieces at word boundaries, compiled in several units.
constexpr size_t kUnitBytes = 200 * 1024;

// The C++ sources of a shard holding the functions (the functions, then at least parts units of
// instruction steps, more when the pieces would take a unit past unit_bytes; a piece larger
// than that is one unit), and its manifest text.
std::vector<std::string> emit_shard_sources(const CaptureRecord& record, const std::vector<Function>& functions,
                                            unsigned parts, size_t unit_bytes = kUnitBytes);
std::string manifest_text(const std::vector<Function>& functions);
// Functions that share code take the union of their words and ranges (one native body serves
// them all, and a change anywhere in the shared code invalidates every entry on it); a union of
// more than 16 ranges leaves its functions apart.
void merge_shared_code(const CaptureRecord& record, std::vector<Function>* functions);

struct Toolchain {
  std::string compiler = "g++";
  std::string optimise = "-O2";
  unsigned jobs = 3;  // units compiled side by side
  size_t unit_bytes = kUnitBytes;  // see emit_shard_sources
  std::vector<std::string> include_dirs;
};
// Compiles the sources into so_path (through a temporary name, then renamed). Runs the compiler
// with argument vectors, never through a shell. False with the compiler's output.
// With manifest_tmp, that manifest is renamed to the shard's ".ranges" just before the library
// is renamed into place.
bool compile_shard(const Toolchain& tc, const std::vector<std::string>& sources, const std::string& so_path,
                   std::string* error, const std::string& manifest_tmp = {});
// SIGINT, SIGTERM and SIGHUP end the running compilers and remove the files of the shard being
// made before the generator exits (the command-line generator installs this).
void install_interrupt_cleanup();

// What, beside the guest code, decides the code of a shard: the generator's version, the
// compiler, its flags (keep_sources adds -g) and the runtime headers the units include. Each
// manifest carries it, so that a later run compiles only what no published shard of the folder
// holds for the same guest code and key (a run at -O1 also takes what -O2 built).
uint64_t build_key(const Toolchain& tc, bool keep_sources);

struct RunResult {
  uint32_t ok = 0, failed = 0, skipped = 0;
  uint32_t reused = 0;  // of ok: already compiled in a published shard, not compiled again
  std::vector<std::string> messages;  // one per failed or skipped function
};
// The whole run: every record of the captures file into out_dir.
bool generate_shards(const std::string& captures_path, const std::string& out_dir, const Toolchain& tc,
                     RunResult* result, std::string* error);

}  // namespace shardgen
