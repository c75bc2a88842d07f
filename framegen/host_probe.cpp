// Host probe, GPU classes and the hardware fingerprint (see the header).
#include "framegen/host_probe.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if CORVAEL_FRAMEGEN_SDL
#include <SDL3/SDL.h>
#else
#include <unistd.h>
#endif

#include "config/env_table.h"

namespace {
// Collects facts about the host into a HostProbe, then derives a quality level, a summary line and
// a fingerprint from them. probe_host_system passes live counts to probe_host_system_at, which
// reads the files below a root folder. That call clears the whole struct, so the text from
// probe_gl_renderer has to be stored after it. probe_recommendation lower-cases the renderer and
// CPU strings before classify_gpu sees them, since the patterns there are matched
// case-sensitively.
const char* const kLevelNames[4] = {"Low", "Medium", "High", "Ultra"};

bool has(const char* s, const char* pattern) { return std::strstr(s, pattern) != nullptr; }

// The first line of a file (at most cap bytes read), empty when it cannot be read.
std::string first_line(const std::string& path, size_t cap) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::string buf(cap + 1, '\0');
    // The buffer has one byte more than cap because fgets counts the terminator; a line break that
    // was read stays in the result.
    if (std::fgets(buf.data(), int(buf.size()), f)) out = buf.c_str();
    std::fclose(f);
  }
  return out;
}

std::string trimmed(const std::string& text, size_t max_chars) {
  char buf[256];
  // The extra byte holds the terminator, so max_chars counts characters; the local buffer limits
  // the result to 255.
  copy_trimmed(buf, std::min(sizeof buf, max_chars + 1), text.c_str());
  return buf;
}

std::string join_path(const char* root, const char* rel) {
  // A null or empty root means "/". The relative part carries no leading slash, as one is added
  // here when needed.
  std::string r = root && *root ? root : "/";
  if (r.back() != '/') r += '/';
  return r + rel;
}

void read_cpu_model(HostProbe* p, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  char line[513];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "model name", 10) != 0) continue;
    const char* colon = std::strchr(line, ':');
    copy_trimmed(p->cpu_model, sizeof p->cpu_model, colon ? colon + 1 : "");
    break;
  }
  std::fclose(f);
}

bool read_pci(HostProbe* p, const char* root, const char* card) {
  const std::string base = std::string("sys/class/drm/") + card + "/device/";
  const std::string vendor = trimmed(first_line(join_path(root, (base + "vendor").c_str()), 256), 15);
  const std::string device = trimmed(first_line(join_path(root, (base + "device").c_str()), 256), 15);
  // Both ids are required; otherwise pci_id stays untouched and the caller can try another card.
  if (vendor.empty() || device.empty()) return false;
  std::snprintf(p->pci_id, sizeof p->pci_id, "%s:%s", vendor.c_str(), device.c_str());
  return true;
}

void lower_copy(char* dst, size_t cap, const char* src) {
  size_t i = 0;
  // The cast matters because tolower is undefined for negative char values, which bytes above 0x7f
  // can be.
  for (; src[i] && i + 1 < cap; ++i) dst[i] = char(std::tolower(static_cast<unsigned char>(src[i])));
  dst[i] = 0;
}

void write_text(char* out, size_t len, const std::string& text) {
  // Callers that want only the level may pass no buffer.
  if (!out || !len) return;
  const size_t n = std::min(len - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// The running hash comes in as h, so several strings can be chained into one value.
uint64_t fnv(uint64_t h, const char* s) {
  for (; *s; ++s) {
    // Without the cast, bytes above 0x7f would sign-extend where char is signed and give another
    // hash.
    h ^= static_cast<unsigned char>(*s);
    h *= 0x100000001b3ull;
  }
  return h;
}

// "radeon" [ "(tm)" ] blanks, then a digit 1-9, two digits and "m": a mobile part such as 780m.
bool radeon_mobile_part(const char* s) {
  for (const char* at = std::strstr(s, "radeon"); at; at = std::strstr(at + 1, "radeon")) {
    const char* q = at + 6;
    if (!std::strncmp(q, "(tm)", 4)) q += 4;
    while (*q == ' ') ++q;
    // The tests run left to right and stop at the terminator, so a short string is not read past
    // its end. "radeon 780m" passes; "radeon rx 7800" fails at the "r".
    if (q[0] >= '1' && q[0] <= '9' && std::isdigit(static_cast<unsigned char>(q[1])) &&
        std::isdigit(static_cast<unsigned char>(q[2])) && q[3] == 'm')
      return true;
  }
  return false;
}
}  // namespace

void copy_trimmed(char* dst, size_t dst_len, const char* src) {
  if (!dst || !dst_len) return;
  // Emptied before src is checked, so a null src still leaves a valid string.
  dst[0] = 0;
  if (!src) return;
  while (*src == ' ' || *src == '\t') ++src;
  size_t n = std::strlen(src);
  while (n && (src[n - 1] == ' ' || src[n - 1] == '\r' || src[n - 1] == '\n')) --n;
  if (n > dst_len - 1) n = dst_len - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

void probe_host_system_at(HostProbe* p, const char* root, int cpu_threads, int64_t ram_mib) {
  std::memset(p, 0, sizeof *p);
  p->cpu_threads = cpu_threads;
  // Zero stands for an unknown size: the memory cap and the summary both skip it.
  p->ram_mib = ram_mib > 0 ? uint64_t(ram_mib) : 0;
  read_cpu_model(p, join_path(root, "proc/cpuinfo"));
  const std::string vendor = trimmed(first_line(join_path(root, "sys/class/dmi/id/board_vendor"), 256), 63);
  const std::string product = trimmed(first_line(join_path(root, "sys/class/dmi/id/product_name"), 256), 63);
  if (vendor == "Valve" && (product == "Jupiter" || product == "Galileo")) p->steam_deck = 1;
  if (!read_pci(p, root, "card0")) read_pci(p, root, "card1");
  // The variable can only switch the flag on; it does not undo a match on the board names.
  if (env_flag(EnvVar::SteamDeck)) p->steam_deck = 1;
}

void probe_host_system(HostProbe* p) {
#if CORVAEL_FRAMEGEN_SDL
  const int threads = SDL_GetNumLogicalCPUCores();
  const int64_t ram = SDL_GetSystemRAM();
#else
  const int threads = int(sysconf(_SC_NPROCESSORS_ONLN));
  // Widened before the multiplication so a 32-bit long cannot overflow: 4,194,304 pages of 4096
  // bytes give 16384 MiB.
  const int64_t ram = int64_t(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE) / (1024 * 1024);
#endif
  probe_host_system_at(p, "/", threads, ram);
}

bool probe_gl_renderer(char* dst, size_t len) {
  if (!dst || !len) return false;
  dst[0] = 0;
#if CORVAEL_FRAMEGEN_SDL
  if (!SDL_Init(SDL_INIT_VIDEO)) return false;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_Window* w = SDL_CreateWindow("corvael gpu probe", 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!w) return false;
  if (SDL_GLContext c = SDL_GL_CreateContext(w)) {
    using GetString = const unsigned char* (*)(unsigned int);
    const auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    const unsigned char* r = get ? get(0x1F01 /* GL_RENDERER */) : nullptr;
    // Copied while the context is still current, because the string belongs to the GL
    // implementation.
    if (r && r[0]) copy_trimmed(dst, len, reinterpret_cast<const char*>(r));
    SDL_GL_MakeCurrent(w, nullptr);
    SDL_GL_DestroyContext(c);
  }
  SDL_DestroyWindow(w);
  return dst[0] != 0;
#else
  return false;
#endif
}

// The first matching family wins, so order matters: "amd custom gpu 0405" must meet the Steam Deck
// patterns before the AMD test, which would rate it 3.
int classify_gpu(const char* s, const char** label) {
  if (!s) s = "";
  if (const char* m = std::strstr(s, "apple m")) {
    const char* q = m + 7;
    long n = 0;
    bool digits = false;
    while (std::isdigit(static_cast<unsigned char>(*q))) {
      digits = true;
      // Stops growing at six digits, so a long run of digits cannot overflow n.
      if (n < 100000) n = n * 10 + (*q - '0');
      ++q;
    }
    if (digits && n >= 1) {
      if (label) *label = "Apple silicon";
      // The suffix is searched only after the number: "apple m1 pro" gives 3, plain "apple m2"
      // gives 0 and "apple m3" gives 3.
      if (has(q, "max") || has(q, "ultra") || has(q, "pro")) return 3;
      return n > 2 ? 3 : 0;
    }
  }
  for (const char* p : {"llvmpipe", "softpipe", "swiftshader", "lavapipe", "basic render", "gdi generic", "software"})
    if (has(s, p)) {
      if (label) *label = "software rendering";
      return 0;
    }
  for (const char* p : {"vangogh", "van gogh", "custom gpu 0405", "custom gpu 0932"})
    if (has(s, p)) {
      if (label) *label = "Steam Deck GPU";
      return 0;
    }
  for (const char* p : {"mali", "adreno", "powervr", "videocore", "tegra"})
    if (has(s, p)) {
      if (label) *label = "mobile GPU";
      return 0;
    }
  if (has(s, "nvidia") || has(s, "geforce") || has(s, "quadro") || has(s, "rtx")) {
    if (label) *label = "NVIDIA GPU";
    // Entry-level parts drop to 0 but keep the label: "geforce gt 710" matches "gt ", while
    // "geforce gtx 1060" matches none of these.
    for (const char* p : {" mx", "gt ", "gt1", "gt7", "gt6"})
      if (has(s, p)) return 0;
    return 3;
  }
  if (has(s, "intel")) {
    // A model number is needed as well: "intel(r) arc(tm) a770 graphics" gives 3, but "intel(r)
    // arc(tm) graphics" falls through to integrated.
    if (has(s, "arc"))
      for (const char* p : {" a3", " a5", " a7", " b5", " b7"})
        if (has(s, p)) {
          if (label) *label = "Intel Arc GPU";
          return 3;
        }
    if (label) *label = "Intel integrated GPU";
    return 0;
  }
  if (!has(s, "radeon") && !has(s, "amd") && !has(s, "ati ")) return -1;
  if (has(s, "8060s") || has(s, "8050s")) {
    if (label) *label = "AMD Strix Halo";
    return 3;
  }
  // Vega counts as integrated only together with "graphics", and the Vega 56 and 64 cards are
  // excluded by name.
  const bool integrated =
      has(s, "radeon(tm) graphics") || has(s, "radeon graphics") ||
      (has(s, "vega") && has(s, "graphics") && !has(s, "vega 56") && !has(s, "vega 64")) || radeon_mobile_part(s) ||
      has(s, "r5 graphics") || has(s, "r7 graphics");
  if (label) *label = integrated ? "AMD integrated GPU" : "AMD Radeon GPU";
  return integrated ? 0 : 3;
}

// Steam Deck signs settle the result at once. Otherwise the renderer is classified, or the PCI id
// when there is no renderer text; if that yields nothing the CPU name is tried, and last comes
// level 1. The CPU and memory caps apply to what remains.
int probe_recommendation(const HostProbe* p, char* text, size_t len) {
  auto plain = [&](const char* label, int level) {
    write_text(text, len, std::string(label) + ": " + kLevelNames[level]);
    return level;
  };
  if (!p) {
    classify_gpu("", nullptr);
    return plain("unknown GPU", 1);
  }
  char renderer[160], cpu[160];
  lower_copy(renderer, sizeof renderer, p->gl_renderer);
  lower_copy(cpu, sizeof cpu, p->cpu_model);
  const char* label = "unknown GPU";
  if (p->steam_deck || has(cpu, "custom apu 0405") || has(cpu, "custom apu 0932")) return plain("Steam Deck", 0);

  int level = -1;
  if (renderer[0]) {
    level = classify_gpu(renderer, &label);
  } else if (p->pci_id[0]) {
    unsigned vendor = 0, device = 0;
    // %x accepts the 0x prefix, so "0x1002:0x163f" parses as it stands.
    if (std::sscanf(p->pci_id, "%x:%x", &vendor, &device) == 2) {
      if (vendor == 0x1002 && (device == 0x163f || device == 0x1435)) return plain("Steam Deck GPU (PCI id)", 0);
      if (vendor == 0x8086) {
        // Matches 0x5600 to 0x56ff and 0xe200 to 0xe20f.
        if ((device >> 8) == 0x56 || (device & 0xfff0) == 0xe200) {
          label = "Intel Arc GPU (PCI id)";
          level = 3;
        } else {
          return plain("Intel integrated GPU (PCI id)", 0);
        }
      } else if (vendor == 0x10de) {
        label = "NVIDIA GPU (PCI id)";
        level = 3;
      }
    }
  }
  if (level < 0) {
    // Also reached for a PCI id that set no level. A CPU name can reveal the graphics part: "...
    // with radeon graphics" gives 0.
    level = classify_gpu(cpu, &label);
    if (level < 0) {
      label = "unknown GPU";
      level = 1;
    }
  }
  // Only the first reason is reported. Unknown counts of zero cap nothing, and 6143 MiB is capped
  // while 6144 is not.
  if (level > 0) {
    const char* reason = nullptr;
    if (p->cpu_threads >= 1 && p->cpu_threads <= 3)
      reason = "fewer than 4 CPU threads";
    else if (p->cpu_threads == 4)
      reason = "4 CPU threads";
    else if (p->ram_mib >= 1 && p->ram_mib <= 6143)
      reason = "under 6 GB of memory";
    if (reason) {
      write_text(text, len, std::string(label) + ", capped by " + reason + ": Low");
      return 0;
    }
  }
  return plain(label, level);
}

void probe_summary(const HostProbe* p, char* text, size_t len) {
  if (!p) {
    write_text(text, len, "");
    return;
  }
  char memory[48] = "";
  // Rounded to the nearest GB: 15,900 MiB shows as 16.
  if (p->ram_mib) std::snprintf(memory, sizeof memory, " \xC2\xB7 %llu GB", (unsigned long long)((p->ram_mib + 512) / 1024));
  const char* prefix = p->steam_deck ? "Steam Deck \xC2\xB7 " : "";
  const char* cpu = p->cpu_model[0] ? p->cpu_model : "Unknown CPU";
  char buf[512];
  if (p->gl_renderer[0] && std::strcmp(p->gl_renderer, cpu) != 0)
    std::snprintf(buf, sizeof buf, "%s%s \xC2\xB7 %s \xC2\xB7 %d threads%s", prefix, p->gl_renderer, cpu,
                  int(p->cpu_threads), memory);
  else
    std::snprintf(buf, sizeof buf, "%s%s \xC2\xB7 %d threads%s", prefix, cpu, int(p->cpu_threads), memory);
  write_text(text, len, buf);
}

void probe_fingerprint(const HostProbe* p, char out[17]) {
  uint64_t h = 0xcbf29ce484222325ull;
  h = fnv(h, p->cpu_model);
  // The renderer takes precedence over the PCI id, so the same machine hashes differently before
  // and after gl_renderer is filled.
  const char* second = p->gl_renderer[0] ? p->gl_renderer : (p->pci_id[0] ? p->pci_id : nullptr);
  if (second) {
    // A bare xor, without the multiply that fnv does per byte; changing that would alter stored
    // fingerprints.
    h ^= 0xff;
    h = fnv(h, second);
    h ^= 0xff;
  }
  char tail[64];
  // Whole gigabytes absorb small differences in reported memory: 15,900 and 16,000 MiB both hash
  // as 16.
  std::snprintf(tail, sizeof tail, "%d/%llu/%d", int(p->cpu_threads), (unsigned long long)((p->ram_mib + 512) / 1024),
                int(p->steam_deck));
  h = fnv(h, tail);
  h ^= 0xff;
  std::snprintf(out, 17, "%016llx", (unsigned long long)h);
}
