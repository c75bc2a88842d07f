// Program-profile reader.
#include "config/program_profile.h"

#include <stdexcept>

#include "config/config_internal.h"
#include "config/game_config.h"

namespace fs = std::filesystem;

namespace {

// Reads a program profile from TOML into a ProgramProfile, stopping with an exception at the first
// fault. The file is checked for existence and valid UTF-8 and then parsed; [program] or [game]
// supplies the image and its addresses, and [recompiler] the seeds, the output and the optional
// BIOS lists. Paths are resolved against the project root found from the profile's own path. Field
// errors raised on the way get the file name put in front before they leave. Apart from this, one
// function tells whether a MIPS instruction word reads a given register.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// The field is read as a TOML string and then parsed as hex, so addresses are written in quotes.
// The context names the field to the hex parser.
uint32_t hex_at(const toml::value& t, const std::string& table, const std::string& key, const std::string& context) {
  return parse_hex_field(cfg::as_str(cfg::at(t, key, table), table, key), context);
}

// Leaves out untouched when the key is missing, so the caller's earlier value serves as the
// default. A key that is present but malformed is still an error.
bool opt_hex(const toml::value& t, const std::string& table, const std::string& key, const std::string& context,
             uint32_t& out) {
  if (!cfg::has(t, key, table)) return false;
  out = hex_at(t, table, key, context);
  return true;
}

// An integer field of an unsigned 32-bit member: out-of-range values are refused, not wrapped.
uint32_t u32_int(const toml::value& t, const std::string& table, const std::string& key) {
  // Held in 64 bits until checked: narrowed at once, 4294967296 would turn into 0 and -1 into
  // 4294967295.
  int64_t v = cfg::as_int(cfg::at(t, key, table), table, key);
  if (!cfg::in_range_u(v, 0, 0xFFFFFFFFu))
    fail(fmt::format("[{}] {} out of range (0..4294967295): {}", table, key, v));
  return static_cast<uint32_t>(v);
}

bool exists_path(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  // The error_code form of status does not throw. A path that exists but whose attributes cannot
  // be read has type unknown and counts as present.
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// A missing image may sit beside the named path (or in its "bios" subfolder) under the same
// stem with a .bin or .rom extension in any letter case.
fs::path find_image(const fs::path& resolved) {
  std::error_code ec;
  // A directory with the image's name does not count and leads on to the search.
  if (exists_path(resolved) && !fs::is_directory(resolved, ec)) return resolved;
  const std::string stem = resolved.stem().string();
  // The named folder is searched before "bios". For x/boot.rom that means x/boot.BIN is preferred
  // to x/bios/boot.rom. Within one folder the iteration order is unspecified, so of two matches
  // either may be returned.
  for (const fs::path& dir : {resolved.parent_path(), resolved.parent_path() / "bios"}) {
    fs::directory_iterator it(dir, ec), end;
    // A folder that is missing or cannot be opened is passed over, so the other one still gets its
    // turn.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      std::string ext = cfg::lower_ascii(p.extension().string());
      if (p.stem().string() == stem && (ext == ".bin" || ext == ".rom") && !fs::is_directory(p, ec)) return p;
    }
  }
  // Finding nothing is no error here: the caller gets the named path back, whether or not it
  // exists.
  return resolved;
}

}  // namespace

ProgramProfile read_program_profile(const fs::path& path_in) {
  ProgramProfile pp;
  // Made absolute first, since both the project root and the file name in messages are taken from
  // it.
  fs::path path = path_in.has_root_directory() ? path_in : fs::absolute(path_in);
  const std::string file = path.string();
  if (!exists_path(path)) fail(fmt::format("config file not found: {}", file));
  fs::path root_dir = find_project_root(path);
  const std::string not_utf8 = cfg::toml_file_utf8_error(file);
  if (!not_utf8.empty()) fail(fmt::format("TOML syntax error in {}: {}", file, not_utf8));
  toml::value root;
  try {
    root = toml::parse(file);
  } catch (const toml::syntax_error& e) {
    // Thrown outside the large try below, so the file name has to be put in here.
    fail(fmt::format("TOML syntax error in {}: {}", file, e.what()));
  }
  try {
    if (root.as_table().count("runtime"))
      fail(fmt::format(
          "{}: a BIOS profile has no [runtime] block — it describes an image, not a preference. Runtime options "
          "belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
          "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
          "kernel-call HLE tier.)",
          file));
    std::string tn;
    // [program] wins when both blocks exist. tn then serves as the lookup key and as the table
    // name in error messages.
    if (cfg::has(root, "program", ""))
      tn = "program";
    else if (cfg::has(root, "game", ""))
      tn = "game";
    else
      fail(fmt::format("{}: missing [program] (or [game]) block", file));
    const toml::value& g = root.as_table().at(tn);
    pp.name = cfg::as_str(cfg::at(g, "name", tn), tn, "name");
    if (cfg::has(g, "id", tn)) pp.id = cfg::as_str(cfg::at(g, "id", tn), tn, "id");
    std::string image;
    if (cfg::has(g, "rom", tn))
      image = cfg::as_str(cfg::at(g, "rom", tn), tn, "rom");
    else if (cfg::has(g, "exe", tn))
      image = cfg::as_str(cfg::at(g, "exe", tn), tn, "exe");
    else
      fail(fmt::format("{}: [program] missing 'rom' or 'exe' field", file));
    pp.load_address = hex_at(g, tn, "load_address", "program.load_address");
    // The default must be set before the optional read, which writes only when entry_pc is given.
    pp.entry_pc = pp.load_address;
    opt_hex(g, tn, "entry_pc", "program.entry_pc", pp.entry_pc);
    pp.text_size = hex_at(g, tn, "text_size", "program.text_size");
    if (cfg::has(g, "image", tn)) {
      const toml::value& im = g.as_table().at("image");
      if (cfg::has(im, "sha256", "program.image")) pp.image_sha256 = cfg::as_str(cfg::at(im, "sha256", "program.image"), "program.image", "sha256");
      if (cfg::has(im, "redistributable", "program.image"))
        pp.redistributable = cfg::as_bool(cfg::at(im, "redistributable", "program.image"), "program.image", "redistributable");
    }
    pp.image_path = find_image(cfg::resolve_path(root_dir, image));

    if (!cfg::has(root, "recompiler", "")) fail(fmt::format("{}: missing [recompiler] block", file));
    const std::string rn = "recompiler";
    const toml::value& r = root.as_table().at(rn);
    if (!cfg::has(r, "seeds", rn)) fail(fmt::format("{}: [recompiler] missing 'seeds' field", file));
    pp.seeds = cfg::resolve_path(root_dir, cfg::as_str(cfg::at(r, "seeds", rn), rn, "seeds"));
    std::string out_dir = "generated";
    if (cfg::has(r, "out_dir", rn)) out_dir = cfg::as_str(cfg::at(r, "out_dir", rn), rn, "out_dir");
    pp.out_dir = cfg::resolve_path(root_dir, out_dir);
    if (cfg::has(r, "strict", rn)) pp.strict = cfg::as_bool(cfg::at(r, "strict", rn), rn, "strict");
    if (cfg::has(r, "out_stem", rn))
      pp.out_stem = cfg::as_str(cfg::at(r, "out_stem", rn), rn, "out_stem");
    else
      pp.out_stem = strip_exe_suffix(pp.image_path.filename().string());

    if (cfg::has(r, "bios_vectors", rn)) {
      const std::string t = "recompiler.bios_vectors";
      for (const toml::value& e : cfg::as_array(cfg::at(r, "bios_vectors", rn), rn, "bios_vectors")) {
        BiosVector v;
        v.ram_addr = hex_at(e, t, "ram_addr", "bios_vectors.ram_addr");
        v.index_reg = u32_int(e, t, "index_reg");
        v.table_rom_addr = hex_at(e, t, "table_rom_addr", "bios_vectors.table_rom_addr");
        v.table_count = u32_int(e, t, "table_count");
        // The one optional field of an entry; without it the member keeps its initial value.
        opt_hex(e, t, "table_ram_addr", "bios_vectors.table_ram_addr", v.table_ram_addr);
        pp.bios_vectors.push_back(v);
      }
    }
    if (cfg::has(r, "bios_aliases", rn)) {
      const std::string t = "recompiler.bios_aliases";
      for (const toml::value& e : cfg::as_array(cfg::at(r, "bios_aliases", rn), rn, "bios_aliases"))
        pp.bios_aliases.push_back(
            {hex_at(e, t, "ram_addr", "bios_aliases.ram_addr"), hex_at(e, t, "target_key", "bios_aliases.target_key")});
    }
    if (cfg::has(r, "address_model", rn)) {
      const std::string t = "recompiler.address_model";
      const toml::value& am = r.as_table().at("address_model");
      // Needs no initial value: the && reads it only after opt_hex has returned true and written
      // it. The mask is checked but not stored, as a single value is accepted.
      uint32_t mask;
      if (opt_hex(am, t, "normalize_mask", "address_model.normalize_mask", mask) && mask != 0x1FFFFFFFu)
        fail(fmt::format("{}: address_model.normalize_mask must be 0x1FFFFFFF", file));
      if (cfg::has(am, "copy", t)) {
        const std::string ct = "recompiler.address_model.copy";
        for (const toml::value& e : cfg::as_array(cfg::at(am, "copy", t), t, "copy")) {
          BiosCopy c;
          // Read first because the dispatch_key error below quotes it.
          c.name = cfg::as_str(cfg::at(e, "name", ct), ct, "name");
          c.rom_lo = hex_at(e, ct, "rom_lo", "address_model.copy.rom_lo");
          c.rom_hi = hex_at(e, ct, "rom_hi", "address_model.copy.rom_hi");
          c.ram_lo = hex_at(e, ct, "ram_lo", "address_model.copy.ram_lo");
          c.runtime_base = hex_at(e, ct, "runtime_base", "address_model.copy.runtime_base");
          const std::string& key = cfg::as_str(cfg::at(e, "dispatch_key", ct), ct, "dispatch_key");
          // The match is exact, so "RAM" is refused. The key has no default: each copy must state
          // it.
          if (key == "ram")
            c.dispatch_key = DispatchKey::Ram;
          else if (key == "rom")
            c.dispatch_key = DispatchKey::Rom;
          else
            fail(fmt::format("{}: address_model.copy '{}' dispatch_key must be ram or rom, got '{}'", file, c.name, key));
          if (cfg::has(e, "kernel_bless", ct)) c.kernel_bless = cfg::as_bool(cfg::at(e, "kernel_bless", ct), ct, "kernel_bless");
          pp.copies.push_back(std::move(c));
        }
      }
    }
    if (cfg::has(r, "install_slots", rn)) {
      const std::string t = "recompiler.install_slots";
      for (const toml::value& e : cfg::as_array(cfg::at(r, "install_slots", rn), rn, "install_slots")) {
        InstallSlot s;
        s.ram_addr = hex_at(e, t, "ram_addr", "install_slots.ram_addr");
        // Both len and resume may be left out and then keep the initial values of InstallSlot; a
        // resume that is present must be one of the three words.
        opt_hex(e, t, "len", "install_slots.len", s.len);
        if (cfg::has(e, "resume", t)) {
          const std::string& res = cfg::as_str(cfg::at(e, "resume", t), t, "resume");
          if (res == "jalr")
            s.resume = InstallResume::Jalr;
          else if (res == "fallthrough")
            s.resume = InstallResume::Fallthrough;
          else if (res == "none")
            s.resume = InstallResume::None;
          else
            fail(fmt::format("{}: install_slots 0x{:08X} resume must be jalr, fallthrough or none, got '{}'", file,
                             s.ram_addr, res));
        }
        pp.install_slots.push_back(s);
      }
    }
    if (cfg::has(r, "runtime_exports", rn)) {
      const std::string t = "recompiler.runtime_exports";
      const toml::value& ex = r.as_table().at("runtime_exports");
      // The two exports are independent: a missing one leaves its member at the initial value.
      opt_hex(ex, t, "shell_entry_phys", "runtime_exports.shell_entry_phys", pp.shell_entry_phys);
      opt_hex(ex, t, "deliver_event_ret", "runtime_exports.deliver_event_ret", pp.deliver_event_ret);
    }
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // Tests whether the message already starts with the file name; if so, the bare throw passes on
    // the same exception with its type. Otherwise the name is added, so "[recompiler.bios_vectors]
    // index_reg out of range (0..4294967295): -1" also shows which file it came from.
    if (msg.rfind(file, 0) == 0) throw;
    throw std::runtime_error(file + ": " + msg);
  }
  return pp;
}

// Covers register and immediate arithmetic, logic, compares and shifts. Loads, stores, branches,
// jumps, multiplies and divides give false whatever they read, so false does not prove that the
// register is unused. Register 0 is refused because it is constantly zero.
bool instruction_reads_register(uint32_t w, int reg) {
  if (reg < 1 || reg > 31) return false;
  uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, funct = w & 63, r = static_cast<uint32_t>(reg);
  // Immediate forms read rs and write rt: 0x24A20010 has opcode 9, rs 5 and rt 2, so the answer is
  // true for 5 and false for 2. Opcode 15 (lui) is left out because it reads no register.
  if (op >= 8 && op <= 14) return rs == r;
  if (op != 0) return false;
  // Shifts by a constant read rt alone. The all-zero word (nop) lands here with rt 0, which no
  // accepted reg equals.
  if (funct == 0 || funct == 2 || funct == 3) return rt == r;
  // Shifts by a register read the amount from rs as well as the value from rt.
  if (funct == 4 || funct == 6 || funct == 7) return rs == r || rt == r;
  // Three-register operations from add to sltu; 40 and 41 lie in the range but are not among them.
  if (funct >= 32 && funct <= 43 && funct != 40 && funct != 41) return rs == r || rt == r;
  return false;
}
