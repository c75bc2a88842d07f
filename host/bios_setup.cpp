// BIOS set-up: search, validation, choice, activation, the remembered choice, the netplay BIOS and
// the launcher-side status, preparation job and offer.
#include "host/bios_setup.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <vector>

#include "config/atomic_file.h"
#include "core/bios_backend.h"
#include "core/bios_image.h"
#include "core/bios_module.h"
#include "core/hash.h"
#include "host/cmdline.h"
#include "host/data_paths.h"
#include "host/frame_callback.h"

namespace fs = std::filesystem;

// Data folder that holds the module toolchain. It is empty until choose_startup_bios sets it, and
// toolchain_ready answers false while it is.
std::string bios_setup_dir;
bool bios_openbios_allowed = true;
std::string bios_window_title = "Corvael";

namespace {

std::string s_default_bios_name;
std::string s_builtin_image;  // the file the built-in back end runs (empty until named)
std::string s_lobby_choice;
// Separates no choice at all from a choice that is an empty string.
bool s_lobby_choice_set = false;
uint32_t s_lobby_crc = 0;

constexpr const char* kBootRomPath = "bios/corvael-boot.bin";

// A path that cannot be examined counts as missing, and no exception escapes.
bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool regular_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;
}

fs::path absolute_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for negative values, which plain char can hold for
  // non-ASCII bytes.
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// Changes only A to Z, so file extensions compare the same in every locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// Reads the whole file when its size is exactly `want` (any size when want is 0).
bool read_sized(const fs::path& path, uint64_t want, std::vector<uint8_t>* out, uint64_t* size_out) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return false;
  // Reported before the size test, so the caller learns the real size even when the file is
  // refused.
  if (size_out) *size_out = size;
  // Empty files are refused even when any size is accepted.
  if (size == 0 || (want && size != want)) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->resize(size);
  f.read(reinterpret_cast<char*>(out->data()), (std::streamsize)size);
  // A file that shrank between the size query and the read fails here instead of leaving zero
  // bytes at the end.
  return bool(f) && (uint64_t)f.gcount() == size;
}

// A registered back end whose descriptor names exactly this size and CRC-32 (compiled modules,
// and the built-in one once it has loaded its image).
const BiosBackend* registered_match(uint64_t size, uint32_t crc) {
  for (uint32_t i = 0; i < bios_backend_count(); ++i) {
    const BiosBackend* b = bios_backend_at(i);
    // A checksum of 0 in a descriptor means that no image is named yet, so it must not match
    // anything.
    if (b && b->descriptor && b->descriptor->crc32 != 0 && b->descriptor->size == size && b->descriptor->crc32 == crc)
      return b;
  }
  return nullptr;
}

// The standard image size is always accepted, since the user-image back end can run it; other
// sizes need a registered back end.
bool some_backend_takes_size(uint64_t size) {
  if (size == kBiosImageSize) return true;
  for (uint32_t i = 0; i < bios_backend_count(); ++i) {
    const BiosBackend* b = bios_backend_at(i);
    if (b && b->descriptor && b->descriptor->size == size) return true;
  }
  return false;
}

// Retail means any back end that is not bundled, which includes the one interpreting the user's
// own image.
bool is_retail(const BiosBackend* b) { return b && b->descriptor && !b->descriptor->bundled; }

void notice(SDL_MessageBoxFlags kind, const std::string& title, const std::string& text) {
  // The text goes to standard error first, so it is on record before the message box blocks and
  // also in headless or hidden runs, which show no box.
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
  if (g_host_flags.headless || g_host_flags.hidden_window) return;
  SDL_ShowSimpleMessageBox(kind, title.c_str(), text.c_str(), nullptr);
}

bool toolchain_ready() { return !bios_setup_dir.empty() && bios_module_toolchain_ready(bios_setup_dir.c_str()); }

// The CRC-32 when the file is an image a retail (user or module) back end runs; 0 otherwise.
bool retail_image(const fs::path& p, uint32_t* crc) {
  if (p.empty() || !exists_quiet(p)) return false;
  uint32_t c = 0;
  const BiosBackend* b = validate_bios_image(p, &c);
  // Leaves *crc alone on failure, so several candidates can be tried in a row with the same
  // variable.
  if (!is_retail(b) || c == 0) return false;
  *crc = c;
  return true;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Text beyond 1,023 characters is cut off.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// ---- search and validation ---------------------------------------------------------------------

void bios_note_builtin_image(const fs::path& path) { s_builtin_image = path.string(); }

// Looks for the open-source image first and the boot ROM second, so the boot ROM is used only when
// the other is absent. Returns an empty path when neither is found.
fs::path builtin_bios_image(const char* program_path) {
  for (const char* entry : {default_bios_path, kBootRomPath}) {
    const fs::path p = resolve_bios_path(entry, program_path);
    if (!p.empty() && regular_quiet(p)) return p;
  }
  // Started through a link (a launcher entry, a link in ~/bin): the images the build ships sit
  // beside the program the link names.
  std::error_code ec;
  if (program_path && program_path[0] && fs::is_symlink(program_path, ec)) {
    const fs::path real = fs::canonical(program_path, ec);
    // Repeats the search only when the link leads somewhere else, this time directly beside the
    // real program.
    if (!ec && real != fs::path(program_path))
      for (const char* entry : {default_bios_path, kBootRomPath}) {
        const fs::path p = real.parent_path() / entry;
        if (regular_quiet(p)) return p;
      }
  }
  return {};
}

// What the built-in choice starts, in words: the open-source BIOS when its image is there, else
// the boot ROM this build makes.
std::string builtin_bios_name(const char* program_path) {
  const fs::path p = builtin_bios_image(program_path);
  if (!p.empty() && p.filename() == fs::path(kBootRomPath).filename()) return "the built-in corvael boot ROM";
  if (!p.empty()) return "the open-source BIOS (" + p.filename().string() + ")";
  return "the built-in BIOS";
}

// Names the back end that runs this file, or null. An exact registered match wins, then the
// built-in image, and any other file of the standard size goes to the user-image back end. The
// outputs are filled as far as the checks got: a refused size sets *size_out but not *crc_out.
const BiosBackend* validate_bios_image(const fs::path& path, uint32_t* crc_out, uint64_t* size_out) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return nullptr;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return nullptr;
  if (size_out) *size_out = size;
  // The size decides first: a file no back end takes is not read at all.
  if (size == 0 || !some_backend_takes_size(size)) return nullptr;
  std::vector<uint8_t> bytes;
  if (!read_sized(path, size, &bytes, nullptr)) return nullptr;
  const uint32_t crc = crc32_buffer(bytes.data(), bytes.size());
  if (crc_out) *crc_out = crc;
  if (const BiosBackend* b = registered_match(size, crc)) return b;
  if (size != kBiosImageSize) return nullptr;
  // The built-in back end may not have loaded its image yet and so has no checksum to match on.
  // The image file itself is compared instead: checksum first, then every byte, as a CRC-32 alone
  // can collide.
  if (!s_builtin_image.empty()) {
    std::vector<uint8_t> builtin;
    if (read_sized(s_builtin_image, kBiosImageSize, &builtin, nullptr) &&
        crc32_buffer(builtin.data(), builtin.size()) == crc && builtin == bytes)
      return bios_backend_builtin();
  }
  return bios_backend_user_image();
}

// Reduces a file name to a comparable key: the extension goes, then everything up to the last
// dash, and the rest is upper-cased. SCPH-1001.BIN gives 1001, SCPH1001.bin gives SCPH1001, and
// ps-22a-scph1001.bin also gives SCPH1001.
std::string bios_name_key(const fs::path& path) {
  std::string name = path.filename().string();
  if (name != "." && name != "..") {
    const size_t dot = name.rfind('.');
    // A leading dot does not start an extension, so a name such as .bin stays whole.
    if (dot != std::string::npos && dot != 0) name.resize(dot);
  }
  const size_t dash = name.rfind('-');
  // A name ending in a dash gives an empty key, which find_bios_in_folder refuses, so it cannot
  // match by accident.
  if (dash != std::string::npos) name = name.substr(dash + 1);
  return upper(name);
}

// Looks at one folder, not its subfolders. With several files of the same key, the first in
// directory order is returned, and that order is up to the file system.
fs::path find_bios_in_folder(const std::string& key, const fs::path& folder) {
  std::error_code ec;
  if (key.empty() || !fs::is_directory(folder, ec) || ec) return {};
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec) || sec) continue;
    const std::string ext = lower_ascii(it->path().extension().string());
    // Both sides must look like an image: the key ignores extensions, so without this a text file
    // of the same stem would match.
    if (ext != ".bin" && ext != ".rom") continue;
    if (bios_name_key(it->path()) == key) return it->path();
  }
  return {};
}

// Finds a file spelled differently from the one asked for, in its own folder and then in a bios
// folder below it. Returns the input unchanged when nothing fits; resolve_bios_path compares the
// two to see whether there was a hit.
fs::path find_matching_bios_file(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  // An existing file is taken as it is, but a directory of that name still goes through the
  // search.
  if (exists_quiet(path) && !fs::is_directory(path, ec)) return path;
  const std::string key = bios_name_key(path);
  const fs::path parent = path.parent_path();
  if (!key.empty() && !parent.empty()) {
    const fs::path found = find_bios_in_folder(key, parent);
    if (!found.empty()) return found;
  }
  const fs::path found = find_bios_in_folder(key, parent.empty() ? fs::path("bios") : parent / "bios");
  return found.empty() ? path : found;
}

// Turns a setting or command-line entry into a path: first as given from the working directory,
// then under a similar name, and for relative entries from the data and program folders upwards. A
// path that comes back is not proof that the file exists, so callers check.
fs::path resolve_bios_path(const std::string& entry, const char* program_path) {
  if (entry.empty()) return {};
  const fs::path p(entry);
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (!ec && fs::exists(st)) return absolute_or_same(p);
  {
    const fs::path m = find_matching_bios_file(p);
    if (m != p) return absolute_or_same(m);
  }
  // An absolute path names one place, so it is returned even when missing instead of being
  // searched for elsewhere.
  if (p.is_absolute()) return p;
  // The data folder first, then (when the data lives elsewhere) the program's own folder.
  const char* program = program_path ? program_path : "";
  const fs::path data = resolve_data_path(program), own = resolve_program_dir(program);
  // Skips the second pass when both folders are the same.
  for (int i = 0; i < (own == data ? 1 : 2); ++i) {
    const fs::path& base = i == 0 ? data : own;
    {
      const fs::path dir = resolve_relative_path(base, p);
      if (!dir.empty()) return dir / p;
    }
    // Climbs from the base folder to the root, trying similar names at each level.
    for (fs::path level = absolute_or_same(base);; level = level.parent_path()) {
      const fs::path m = find_matching_bios_file(level / p);
      if (m != level / p && exists_quiet(m)) return m;
      // A root's parent is the root itself, so without this test the loop would never end.
      if (level == level.root_path() || level.parent_path() == level || level.empty()) break;
    }
    {
      const fs::path dir = resolve_relative_path(base, fs::path("corvael-v4") / p);
      if (!dir.empty()) return dir / "corvael-v4" / p;
    }
  }
  // Nothing was found; the entry itself comes back so that a message can still name it.
  return p;
}

// Searches the data folder and each folder above it for four fixed file names in six subfolders.
// The nearest level wins, then the order of subfolders, then the order of names. Returns an empty
// path when none qualifies.
fs::path find_bios_image(const char* program_path) {
  static const char* const kBases[] = {"SCPH1001", "SCPH-1001"};
  std::vector<std::string> names;
  for (const char* base : kBases) {
    if (std::strlen(base) + 5 > 32) continue;
    names.push_back(std::string(base) + ".BIN");
    names.push_back(lower_ascii(base) + ".bin");
  }
  if (names.empty()) return {};
  static const char* const kSubfolders[] = {"bios", "", "system", "firmware", "corvael/bios", "corvael-v4/bios"};
  fs::path level = resolve_data_path(program_path ? program_path : "");
  while (!level.empty()) {
    for (const char* sub : kSubfolders) {
      for (const std::string& name : names) {
        const fs::path p = (sub[0] ? level / sub : level) / name;
        if (!regular_quiet(p)) continue;
        // The name alone is not enough: a copy of the built-in image under a retail name is passed
        // over. This relies on bios_note_builtin_image having been called before.
        if (!is_retail(validate_bios_image(p))) continue;
        std::error_code ec;
        // Resolves links so that the remembered path is the real file; if that fails the absolute
        // path is used.
        fs::path c = fs::weakly_canonical(p, ec);
        if (!ec) return c;
        return absolute_or_same(p);
      }
    }
    if (level == level.root_path() || !level.has_parent_path() || level.parent_path() == level) break;
    level = level.parent_path();
  }
  return {};
}

// ---- choice and activation ---------------------------------------------------------------------

void set_default_bios_name(const std::string& name) { s_default_bios_name = name; }

// Filled in on first use, so setting an empty name brings the standard one back.
const std::string& default_bios_name() {
  if (s_default_bios_name.empty()) s_default_bios_name = "SCPH1001.BIN";
  return s_default_bios_name;
}

// Builds the list of accepted images for messages. The returned pointer refers to a static string
// that the next call rewrites, so copy it before calling again.
const char* describe_bios_choice() {
  static std::string text;
  text.clear();
  for (uint32_t i = 0; i < bios_backend_count(); ++i) {
    const BiosBackend* b = bios_backend_at(i);
    // Bundled back ends are left out, since they need no file from the user.
    if (!b || !b->descriptor || b->descriptor->bundled) continue;
    if (!text.empty()) text += ", ";
    text += format("%s (%u KB)", b->descriptor->image_id ? b->descriptor->image_id : "", b->descriptor->size / 1024);
  }
  // The retail models a module can be compiled for on this machine.
  static const char* const kModels[] = {"SCPH-1001", "SCPH-5500", "SCPH-5501", "SCPH-5552"};
  if (toolchain_ready())
    for (const char* model : kModels) {
      // A model whose compiled back end is already registered is in the text by now and must not
      // be listed twice.
      if (text.find(model) != std::string::npos) continue;
      if (!text.empty()) text += ", ";
      text += format("%s (%u KB, built on first use)", model, kBiosImageSize / 1024);
    }
  // The interpreting back end runs any dump of the ROM's size, whatever its model.
  if (bios_backend_user_image()) {
    text += format("%sany %s%u KB (%u-byte) PlayStation BIOS dump", text.empty() ? "" : ", ",
                   text.empty() ? "" : "other ", kBiosImageSize / 1024, kBiosImageSize);
  }
  if (text.empty()) text = "(this build ships its own BIOS)";
  else text += "; or no BIOS file at all for the built-in one";
  return text.c_str();
}

// Reads the first line of a one-line settings file in the data folder. Empty means no file or a
// blank line. The path returned need not exist.
fs::path read_setup_cfg(const char* program_path, const char* name) {
  const fs::path file = resolve_data_path(program_path ? program_path : "") / name;
  std::ifstream f(file, std::ios::binary);
  if (!f) return {};
  std::string line;
  std::getline(f, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return {};
  fs::path p(line);
  // Relative entries count from the data folder, not the working directory, matching what
  // write_setup_cfg stores.
  if (p.is_relative()) p = resolve_data_path(program_path ? program_path : "") / p;
  return absolute_or_same(p).lexically_normal();
}

// Stores paths below the data folder relative to it, so the folder can be moved as a whole. With
// data in /d, /d/bios/a.bin becomes bios/a.bin, while /e/a.bin stays as it is. An empty path
// writes a blank line, which reads back as no path.
bool write_setup_cfg(const char* program_path, const char* name, const fs::path& path, std::string* error) {
  const fs::path data = resolve_data_path(program_path ? program_path : "");
  std::string line;
  if (!path.empty()) {
    line = path.string();
    std::error_code e1, e2;
    // Both sides are resolved first, otherwise a link in one of them would make a file inside the
    // folder look as if it were outside.
    const fs::path cp = fs::weakly_canonical(absolute_or_same(path), e1);
    const fs::path cd = fs::weakly_canonical(data, e2);
    if (!e1 && !e2) {
      const fs::path rel = cp.lexically_relative(cd);
      // A relative path starting with .. leaves the data folder, and an empty one means there is
      // no relative form; both keep the original spelling.
      if (!rel.empty() && rel.begin()->string() != "..") line = rel.generic_string();
    }
  }
  line += "\n";
  return atomic_write_file((data / name).string(), line.data(), line.size(), error);
}

bool save_bios_choice(const char* program_path, const fs::path& path) {
  std::string error;
  if (write_setup_cfg(program_path, "bios.cfg", path, &error)) return true;
  const fs::path file = resolve_data_path(program_path ? program_path : "") / "bios.cfg";
  std::fprintf(stderr, "corvael: cannot save BIOS choice to %s: %s\n", file.string().c_str(), error.c_str());
  return false;
}

fs::path adopt_retail_bios(const char* program_path) {
  // The mere presence of bios.cfg ends the search, even when its line is blank, so a saved choice
  // of the built-in BIOS is not overridden.
  if (exists_quiet(resolve_data_path(program_path ? program_path : "") / "bios.cfg")) return {};
  // Has to precede the search, which would otherwise be unable to tell the built-in image from a
  // retail one.
  bios_note_builtin_image(builtin_bios_image(program_path));
  const fs::path found = find_bios_image(program_path);
  if (found.empty()) return {};
  // A failed save is reported but does not stop the image from being returned for use.
  save_bios_choice(program_path, found);
  std::fprintf(stderr, "corvael: setup adopted retail BIOS %s\n", found.string().c_str());
  return found;
}

// Makes the image the running BIOS and returns whether that worked. An exact match is selected at
// once, a known model is compiled when the toolchain is there, and the rest is interpreted if it
// looks like a BIOS. Refusals are explained to the user here, so callers need not add a message.
bool activate_bios_image(const fs::path& path) {
  uint32_t crc = 0;
  uint64_t size = 0;
  const BiosBackend* b = validate_bios_image(path, &crc, &size);
  // Registered and built-in back ends were matched to this very image, so they need neither a
  // compile step nor the plausibility test.
  const bool exact = b && b != bios_backend_user_image();
  if (exact) return bios_backend_select(b) != 0;
  // A known retail model with a module toolchain beside the program: compile it once and run
  // the compiled back end.
  const char* model = size == kBiosImageSize ? bios_profile_name(crc, (uint32_t)size) : nullptr;
  if (b && model && toolchain_ready()) {
    const std::string p = path.string();
    // Shown only when no compiled module is cached, because otherwise there is no long wait to
    // explain.
    if (!bios_module_cached(p.c_str(), bios_setup_dir.c_str()))
      notice(SDL_MESSAGEBOX_INFORMATION, "Preparing your BIOS",
             std::string(model) +
                 " is not part of this build, so it will be compiled from your own image now. This happens once "
                 "and can take a minute; the game starts when it finishes.");
    char err[256] = {};
    if (const BiosBackend* m = bios_module_build(p.c_str(), bios_setup_dir.c_str(), 1, err, sizeof err))
      return bios_backend_select(m) != 0;
    notice(SDL_MESSAGEBOX_WARNING, "BIOS Not Prepared",
           std::string("Could not build a backend for this BIOS: ") + err +
               "\n\nSee the log beside the executable. Clear the BIOS field to play on the open-source BIOS.");
    // A failed build ends here and does not fall through to the interpreting back end.
    return false;
  }
  if (b == bios_backend_user_image() && !model) {
    // An image of no checksum this build knows: refused before it runs when nothing in it is a
    // BIOS (random bytes, another ROM, a disc image renamed).
    std::vector<uint8_t> bytes;
    // Only images with an unknown checksum are inspected; a known model needs no further proof.
    if (read_sized(path, kBiosImageSize, &bytes, nullptr) && !bios_image_plausible(bytes.data(), bytes.size())) {
      notice(SDL_MESSAGEBOX_WARNING, "Not a BIOS",
             format("That file (%s, %llu bytes, CRC32 %08X) is not a PlayStation BIOS image: its first 256 bytes "
                    "hold no reset code, it has no kernel header (a date at 0x100 and maker text at 0x108), and its "
                    "checksum is not one this build knows.\n\nThis build accepts: %s",
                    path.string().c_str(), (unsigned long long)size, crc, describe_bios_choice()));
      return false;
    }
  }
  if (b) {
    // The model is null for an unknown dump. It is passed on before the back end is selected.
    bios_user_image_set_model(model);
    return bios_backend_select(b) != 0;
  }
  // A size no back end takes is refused before the file is read; its real checksum is still what
  // the player needs to tell which file this is.
  if (size != 0 && crc == 0 && size <= (64u << 20)) {
    // Worked out only for the message below. The 64 MiB cap in the condition keeps a wrongly
    // chosen disc image from being loaded whole.
    std::vector<uint8_t> bytes;
    if (read_sized(path, size, &bytes, nullptr)) crc = crc32_buffer(bytes.data(), bytes.size());
  }
  std::string text;
  if (size != 0 && size != kBiosImageSize)
    text = format("That BIOS (%s, %llu bytes, CRC32 %08X) is not an image this build can run: a BIOS image is "
                  "exactly %u bytes.\n\nThis build accepts: %s",
                  path.string().c_str(), (unsigned long long)size, crc, kBiosImageSize, describe_bios_choice());
  else
    text = format("That BIOS (%s, %llu bytes, CRC32 %08X) cannot be read.\n\nThis build accepts: %s",
                  path.string().c_str(), (unsigned long long)size, crc, describe_bios_choice());
  notice(SDL_MESSAGEBOX_WARNING, "BIOS Mismatch", text);
  return false;
}

// Picks and activates the BIOS for this run and returns its path, or empty when none was started.
// An explicit entry beats the remembered bios.cfg, and the built-in BIOS is the fallback when it
// is allowed and registered.
fs::path choose_startup_bios(const std::string& entry, const char* program_path, bool entry_chosen) {
  const bool usable = bios_openbios_allowed && bios_backend_first_bundled();
  // Set before any activation, because toolchain_ready looks for the toolchain in this folder.
  bios_setup_dir = resolve_data_path(program_path ? program_path : "").string();
  // Also needed before activation, so that validation recognises the built-in image when the user
  // points at it.
  bios_note_builtin_image(builtin_bios_image(program_path));
  // The interpreting user back end runs any 524,288-byte image, so the user's choice is always
  // looked at (there is no build without a retail back end to skip it for).
  fs::path candidate;
  if (entry_chosen && !entry.empty()) {
    candidate = resolve_bios_path(entry, program_path);
    // A missing explicit file is reported and bios.cfg is not consulted in its place; the run goes
    // on with the built-in BIOS if there is one.
    if (!exists_quiet(candidate)) {
      notice(SDL_MESSAGEBOX_WARNING, "BIOS Not Found",
             "The BIOS file " + candidate.string() + " does not exist." +
                 (usable ? " Starting on " + builtin_bios_name(program_path) + " instead." : std::string()));
    }
  } else {
    const fs::path cfg = read_setup_cfg(program_path, "bios.cfg");
    // A remembered file that has since disappeared is skipped without a message.
    if (!cfg.empty() && exists_quiet(cfg)) candidate = cfg;
  }
  bool prompt = false;
  if (!candidate.empty() && exists_quiet(candidate)) {
    if (activate_bios_image(candidate)) return candidate;
    // activate_bios_image has already told the user why, so no second prompt follows.
    if (!usable) return {};
  } else if (!usable) {
    // Reached when there is neither an existing candidate nor a built-in BIOS to fall back on.
    prompt = true;
  }
  if (prompt) {
    const std::string& t = bios_window_title;
    const std::string& n = default_bios_name();
    const std::string a = describe_bios_choice();
    notice(SDL_MESSAGEBOX_INFORMATION, t + " — PlayStation BIOS needed",
           t + " requires a PlayStation BIOS.\n\nStep 1 of 2 — PlayStation BIOS\n\nIn the next window, select your "
               "PlayStation BIOS dump. This build runs " + a + ". Usually named " + n +
               " and exactly 512 KB. Dump from your own console or otherwise legally obtain it.\n\n(This is NOT the "
               "game disc — that is asked for next.)");
    const std::string p = t + " — Step 1 of 2: select PlayStation BIOS (" + a + ")";
    print_setup_prompt_hint(p, "--bios",
                            "./corvael --game game.toml --bios /path/to/SCPH1001.BIN --disc /path/to/game.cue\n"
                            "  (or set the path in game.toml).\n");
    return {};
  }
  // The built-in BIOS.
  const fs::path builtin = builtin_bios_image(program_path);
  // The file must validate back to the bundled back end; an altered image would come out as a user
  // image and is refused here.
  if (!builtin.empty() && validate_bios_image(builtin) == bios_backend_first_bundled() &&
      bios_backend_select(bios_backend_first_bundled()))
    return builtin;
  notice(SDL_MESSAGEBOX_WARNING, "Bundled BIOS Missing",
         std::string("This build ships its own BIOS (the open-source BIOS, else the corvael boot ROM), but the "
                     "bundled image is missing or does not match.\n\nExpected next to the executable:\n") +
             (builtin.empty() ? std::string(default_bios_path) + " or " + kBootRomPath : builtin.string()) +
             "\n\nReinstall or rebuild.");
  return {};
}

// Prints how to supply the file on the command line and does not wait for input. The example
// appears only in runs with a window.
void print_setup_prompt_hint(const std::string& title, const char* option, const char* example) {
  if (g_host_flags.headless || g_host_flags.hidden_window)
    std::fprintf(stderr,
                 "corvael: headless — cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>   (or set "
                 "it in game.toml).\n",
                 title.c_str(), option);
  else
    std::fprintf(stderr,
                 "corvael: no graphical file picker on this platform — '%s'\n  must be supplied on the command line:  "
                 "%s <path>\n  Example:  %s",
                 title.c_str(), option, example);
  std::fflush(stderr);
}

void register_frame_callback(void (*fn)()) { host_register_frame_hook(fn); }

// A null choice withdraws an earlier one, after which resolve_session_bios returns false.
void set_lobby_bios_choice(const char* choice, uint32_t crc) {
  s_lobby_choice_set = choice != nullptr;
  s_lobby_choice = choice ? choice : "";
  s_lobby_crc = crc;
}

// Translates the lobby's choice into a file for this session. False means no choice or an unknown
// one. True with an empty path means the open-source BIOS, or that no suitable retail image was
// found, so callers must look at the path as well.
bool resolve_session_bios(uint32_t required_crc, const std::string& current_path, const std::string& entry,
                          const char* program_path, fs::path* out_path, std::string* out_model) {
  (void)s_lobby_crc;
  if (out_model) out_model->clear();
  if (!s_lobby_choice_set) return false;
  if (s_lobby_choice == "openbios") {
    if (out_path) out_path->clear();
    return true;
  }
  if (s_lobby_choice != "scph1001") return false;
  if (out_path) out_path->clear();
  // Ordered by preference: the image in use, the configured entry, the remembered file, then a
  // search. The first that passes is taken.
  std::vector<fs::path> candidates;
  if (!current_path.empty()) candidates.emplace_back(current_path);
  if (!entry.empty()) candidates.push_back(resolve_bios_path(entry, program_path));
  candidates.push_back(read_setup_cfg(program_path, "bios.cfg"));
  candidates.push_back(find_bios_image(program_path));
  for (const fs::path& c : candidates) {
    if (c.empty() || !exists_quiet(c)) continue;
    uint32_t crc = 0;
    const BiosBackend* b = validate_bios_image(c, &crc);
    // A required checksum of 0 accepts any retail image; otherwise it must match exactly, so that
    // the session gets the image asked for.
    if (!is_retail(b) || (required_crc != 0 && crc != required_crc)) continue;
    if (out_path) *out_path = c;
    if (out_model) {
      const char* model = bios_profile_name(crc, kBiosImageSize);
      *out_model = b == bios_backend_user_image() ? (model ? model : "user BIOS") : b->descriptor->image_id;
    }
    break;
  }
  return true;
}

// ---- launcher services -------------------------------------------------------------------------

const char* const kBiosJobTexts[5] = {
    "Prepare this BIOS",
    "This BIOS is not part of the build yet. Preparing it compiles a backend from your own image on this machine, "
    "once (about a minute); no disc or rebuild is needed. Or use the open-source BIOS to play now.",
    "Prepare BIOS",
    "Compiling your BIOS for this build…",
    "BIOS ready — continue to the launcher.",
};

// Fills *st for the launcher's BIOS field without activating or compiling anything. The return
// value is 0 only for a null st; the verdict is in the usable, crc_mismatch and action_available
// fields.
int check_bios_for_launcher(const char* field, BiosStatus* st) {
  if (!st) return 0;
  std::memset(st, 0, sizeof *st);
  // Longer text is cut to the message buffer and stays terminated.
  auto say = [st](const std::string& text) { std::snprintf(st->message, sizeof st->message, "%s", text.c_str()); };
  try {
    const char* program = g_host_argc > 0 && g_host_argv ? g_host_argv[0] : "";
    if (!field || !field[0]) {
      if (bios_openbios_allowed && bios_backend_first_bundled()) {
        st->usable = 1;
        say("Using the open-source BIOS.");
      } else {
        say(format("PlayStation BIOS required (%s).", default_bios_name().c_str()));
      }
      return 1;
    }
    // Lets validate_bios_image recognise the built-in image further down.
    bios_note_builtin_image(builtin_bios_image(program));
    const std::string data = resolve_data_path(program).string();
    fs::path file = resolve_bios_path(field, program);
    if (file.empty()) file = field;
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
    std::error_code ec;
    // Opening the file as well catches one that exists but cannot be read.
    if (!fs::is_regular_file(file, ec) || ec || !std::ifstream(file, std::ios::binary)) {
      say("BIOS file not found.");
      return 1;
    }
    size = fs::file_size(file, ec);
    if (ec || size != kBiosImageSize) {
      say(format("BIOS must be exactly %lld bytes (got %lld). Use %s.", (long long)kBiosImageSize,
                 (long long)(ec ? 0 : size), default_bios_name().c_str()));
      return 1;
    }
    if (!read_sized(file, kBiosImageSize, &bytes, nullptr)) {
      say("Failed to read BIOS file.");
      return 1;
    }
    const uint32_t crc = crc32_buffer(bytes.data(), bytes.size());
    if (crc == kReferenceBiosCrc) {
      say(format("%s (CRC OK).", default_bios_name().c_str()));
    } else {
      // Provisional: a known model that can be compiled clears this again below.
      st->crc_mismatch = 1;
      say(format("CRC32 %08X (this build expects %s, CRC32 %08X).", crc, "SCPH-1001", kReferenceBiosCrc));
    }
    const BiosBackend* b = validate_bios_image(file);
    const char* model = bios_profile_name(crc, kBiosImageSize);
    const bool ready = bios_module_toolchain_ready(data.c_str()) != 0;
    // The order decides the verdict: a back end made for this image wins, then a module that can
    // be compiled, and last the interpreting back end.
    if (b && b != bios_backend_user_image()) {
      st->usable = 1;  // the built-in image, or a compiled module
    } else if (ready && model) {
      st->crc_mismatch = 0;
      if (bios_module_cached(file.string().c_str(), data.c_str())) {
        st->usable = 1;
        say(format("%s (CRC OK, ready).", model));
      } else {
        // usable stays 0 here, so the launcher has the preparation step to offer first.
        st->action_available = 1;
        say(format("%s (CRC OK). Prepare it once for this build (about a minute); then it is ready every launch.",
                   model));
      }
    } else if (b) {
      // The mismatch mark and its message remain, so the launcher can show an unfamiliar checksum
      // on an image that still runs.
      st->usable = 1;  // any 524,288-byte image runs on the interpreting user back end
    }
  } catch (const std::exception& e) {
    say(format("BIOS check failed: %s", e.what()));
  } catch (...) {
    say("BIOS check failed.");
  }
  return 1;
}

// Compiles the module for the chosen image and waits for it, reporting through progress. It
// selects nothing; activation happens at start-up. On failure the reason is put in err, cut to
// err_size.
bool prepare_bios_action(const char* field, char* err, size_t err_size, BiosJobProgressFn progress, void* user) {
  if (err && err_size) err[0] = 0;
  if (!field || !field[0]) {
    if (err && err_size) std::snprintf(err, err_size, "%s", "No BIOS selected.");
    return false;
  }
  const char* program = g_host_argc > 0 && g_host_argv ? g_host_argv[0] : "";
  const std::string data = resolve_data_path(program).string();
  fs::path file = resolve_bios_path(field, program);
  if (file.empty()) file = field;
  // Carries the caller's callback and its argument through the single user pointer the module
  // builder offers.
  struct Route {
    BiosJobProgressFn fn;
    void* user;
  } route{progress, user};
  bios_module_set_progress(
      [](void* u, const char* text, double fraction) {
        const Route* r = static_cast<const Route*>(u);
        if (r->fn) r->fn(r->user, text, (float)fraction);
      },
      &route);
  char build_err[256] = {};
  const BiosBackend* b = bios_module_build(file.string().c_str(), data.c_str(), 1, build_err, sizeof build_err);
  // route lives on this stack frame, so the builder must forget it before the function returns.
  bios_module_set_progress(nullptr, nullptr);
  if (b) {
    if (progress) progress(user, "BIOS ready.", 1.0f);
    return true;
  }
  if (err && err_size) std::snprintf(err, err_size, "%s", build_err);
  return false;
}

// Publishes what this machine can offer a netplay session: the built-in BIOS, a retail image with
// its checksum, and which one is preferred. It does not change the running BIOS.
void select_bios(const char* path) {
  const char* program = g_host_argc > 0 && g_host_argv ? g_host_argv[0] : "";
  bios_note_builtin_image(builtin_bios_image(program));
  BiosOffer o{};
  o.present = 1;
  o.can_openbios = bios_openbios_allowed && bios_backend_first_bundled() ? 1 : 0;
  const std::string given = path ? path : "";
  const fs::path cfg = read_setup_cfg(program, "bios.cfg");
  uint32_t crc = 0;
  // The interpreting user back end is always there, so a found image is always runnable.
  if ((!given.empty() && retail_image(resolve_bios_path(given, program), &crc)) || retail_image(cfg, &crc) ||
      retail_image(find_bios_image(program), &crc)) {
    // The checksum belongs to the first candidate that passed: the given path, then bios.cfg, then
    // the search.
    o.can_scph1001 = 1;
    o.retail_crc = crc;
  }
  o.prefer_openbios = 1;
  uint32_t own = 0;
  // Only a deliberate pick counts as a preference for retail. An image merely found by the search
  // makes it available but leaves the open-source BIOS preferred, and a given path is judged
  // without looking at bios.cfg.
  if (retail_image(!given.empty() ? resolve_bios_path(given, program) : cfg, &own)) o.prefer_openbios = 0;
  // With no built-in BIOS on offer, the retail image is the only one left to prefer.
  if (!o.can_openbios && o.can_scph1001) o.prefer_openbios = 0;
  set_local_bios_offer(o);
}
