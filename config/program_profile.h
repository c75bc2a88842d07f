#pragma once
// Program profile: a TOML file describing a BIOS (or other program) image for code generation,
// shaped like the [game] and [recompiler] parts of game.toml plus the BIOS tables.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct BiosVector {
  uint32_t ram_addr = 0;
  uint32_t index_reg = 0;
  uint32_t table_rom_addr = 0;
  uint32_t table_count = 0;
  uint32_t table_ram_addr = 0;
};

struct BiosAlias {
  uint32_t ram_addr = 0;
  uint32_t target_key = 0;
};

enum class DispatchKey { Ram, Rom };
enum class InstallResume { Jalr, Fallthrough, None };

struct BiosCopy {
  std::string name;
  uint32_t rom_lo = 0, rom_hi = 0, ram_lo = 0, runtime_base = 0;
  DispatchKey dispatch_key = DispatchKey::Ram;
  bool kernel_bless = false;
};

struct InstallSlot {
  uint32_t ram_addr = 0;
  uint32_t len = 0;
  InstallResume resume = InstallResume::None;
};

struct ProgramProfile {
  std::string name;
  std::string id;
  std::filesystem::path image_path;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  std::string image_sha256;
  bool redistributable = false;
  std::filesystem::path seeds;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string out_stem;
  std::vector<BiosVector> bios_vectors;
  std::vector<BiosAlias> bios_aliases;
  std::vector<BiosCopy> copies;
  std::vector<InstallSlot> install_slots;
  uint32_t shell_entry_phys = 0;
  uint32_t deliver_event_ret = 0;
};

// Throws std::runtime_error (messages start with the file's absolute path) on any problem.
ProgramProfile read_program_profile(const std::filesystem::path& path);

// True when the instruction reads register `reg` (1..31) as an ALU source.
bool instruction_reads_register(uint32_t word, int reg);
