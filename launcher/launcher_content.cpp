// Content identification, the disc set, the whole-file digest, the remembered choices and the
// launcher core's small file and text helpers.
#include "launcher/launcher_content.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/atomic_file.h"
#include "core/hash.h"
#include "launcher/launcher_model.h"

namespace {

// One MiB, used both as the stdio buffer size and as the size of each read while hashing.
constexpr size_t kDigestBlock = 1u << 20;
// Longest joined disc list that goes into "disc.cfg"; a longer one is dropped in favour of the
// single content path.
constexpr size_t kDiscListMax = 4159;
// write_path_line_file skips a target path longer than this instead of cutting it.
constexpr size_t kCfgPathMax = 1099;

// The configured path of an entry, ignoring overrides. Bad indexes and null paths give "", so
// callers can test the first character without a null check.
const char* disc_entry_path(const LauncherModel* m, int i) {
  if (!m || !m->disc_set || i < 0 || i >= m->disc_set_count) return "";
  const char* p = m->disc_set[i].path;
  return p ? p : "";
}

// Checks the index against the count alone. A model can have a count but no table, so code that
// reads disc_set tests that pointer separately.
bool in_set(const LauncherModel* m, int i) { return m && i >= 0 && i < m->disc_set_count; }

// The program's directory for the remembered-choice files; empty when unknown.
std::string g_program_dir_override;
// Kept apart from the string so that an override of "" can mean "directory unknown", which differs
// from having no override.
bool g_program_dir_overridden = false;

std::string program_dir() {
  if (g_program_dir_overridden) return g_program_dir_override;
  char link[1024];
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
  if (n <= 0) return std::string();
  link[n] = 0;
  char* slash = std::strrchr(link, '/');
  if (!slash) return std::string();
  // A program directly under the root keeps "/", because an empty result would mean the directory
  // is unknown.
  if (slash == link) return "/";
  *slash = 0;
  return link;
}

// The built-in SHA-256 over the rest of the stream from its start: 0, or 2 on a read error.
int digest_builtin(FILE* f, uint8_t* block, uint8_t out[32]) {
  Sha256Context ctx;
  sha256_init(&ctx);
  for (;;) {
    const size_t n = std::fread(block, 1, kDigestBlock, f);
    if (n > 0) sha256_update(&ctx, block, n);
    // A short read means either end of file or an error; the check after the loop tells them
    // apart, so a partial read never yields a digest.
    if (n < kDigestBlock) break;
  }
  if (std::ferror(f) || !std::feof(f)) return 2;
  sha256_final(&ctx, out);
  return 0;
}

// Replaces every "word sep from" (word compared without case, not followed by a digit) by the
// word and separator as written, followed by `to`. Returns the count of replacements.
int replace_disc_token(const char* path, const char* word, const char* sep, int from, int to, std::string* out) {
  // With word "disc", separator " ", from 1 and to 2, "Game (Disc 1).cue" becomes "Game (Disc
  // 2).cue". The word must be passed in lower case, since only the path's characters are lowered
  // before comparing.
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", from);
  const size_t wl = std::strlen(word), sl = std::strlen(sep), dl = std::strlen(digits);
  const size_t len = std::strlen(path);
  int count = 0;
  out->clear();
  size_t i = 0;
  while (i < len) {
    // The length test comes first and guards the comparisons below, which would otherwise run past
    // the end of the path.
    bool hit = i + wl + sl + dl <= len;
    for (size_t k = 0; hit && k < wl; ++k) hit = std::tolower((unsigned char)path[i + k]) == word[k];
    hit = hit && std::strncmp(path + i + wl, sep, sl) == 0 && std::strncmp(path + i + wl + sl, digits, dl) == 0;
    const size_t end = i + wl + sl + dl;
    // Rejects a longer number that merely starts with the same digits: looking for 1 must leave
    // "Disc 10" alone.
    if (hit && end < len && std::isdigit((unsigned char)path[end])) hit = false;
    if (hit) {
      out->append(path + i, wl + sl);
      out->append(std::to_string(to));
      // Resumes after the old number, so replaced text is not scanned again.
      i = end;
      ++count;
    } else {
      out->push_back(path[i++]);
    }
  }
  return count;
}

}  // namespace

// ---- helpers -----------------------------------------------------------------------------------

void copy_text_bounded(char* dest, size_t size, const char* text) {
  if (!dest || size == 0) return;
  if (!text) text = "";
  // Text that does not fit is cut to size - 1 bytes, which leaves room for the terminator.
  size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  // memmove rather than memcpy, so source and destination may overlap.
  std::memmove(dest, text, n);
  dest[n] = 0;
}

// A null never equals anything, not even another null.
bool text_equal_nocase(const char* a, const char* b) {
  if (!a || !b) return false;
  for (; *a && *b; ++a, ++b)
    if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
  // The loop stops when either text ends; they are equal only if both ended together, so "disc"
  // and "disc1" differ.
  return *a == *b;
}

// Accepts both slash styles, and the later separator wins: "a\b/c.cue" gives "c.cue". The result
// points into the argument, and a path ending in a separator gives "".
const char* path_file_part(const char* path) {
  if (!path) return "";
  const char* a = std::strrchr(path, '/');
  const char* b = std::strrchr(path, '\\');
  const char* sep = a > b ? a : b;
  return sep ? sep + 1 : path;
}

// Compares the last path components only, so the same name in two folders matches. Empty paths
// match nothing.
bool file_names_equal_nocase(const char* a, const char* b) {
  if (!a || !b || !a[0] || !b[0]) return false;
  return text_equal_nocase(path_file_part(a), path_file_part(b));
}

// Returns false when the result did not fit; the buffer then holds the cut text, so callers must
// check the result before using it.
bool join_dir_and_name(const char* dir, const char* name, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (!name || !name[0]) return false;
  int n;
  // A name that already contains a separator is taken as a path of its own and the directory is
  // ignored.
  if (std::strchr(name, '/') || std::strchr(name, '\\') || !dir || !dir[0]) n = std::snprintf(buffer, size, "%s", name);
  else n = std::snprintf(buffer, size, "%s/%s", dir, name);
  return n > 0 && (size_t)n < size;
}

// The buffer must already hold terminated text, since the append position comes from its length.
// Output that does not fit is cut, and a full buffer stays as it is.
void append_format(char* buffer, size_t size, const char* format, ...) {
  if (!buffer || size == 0) return;
  const size_t used = std::strlen(buffer);
  if (used + 1 >= size) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buffer + used, size - used, format, ap);
  va_end(ap);
}

// Same as append_format with the capacity fixed at 640, so the caller's buffer must be at least
// that large.
void append_format_640(char* buffer, const char* format, ...) {
  if (!buffer) return;
  const size_t used = std::strlen(buffer);
  if (used + 1 >= 640) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buffer + used, 640 - used, format, ap);
  va_end(ap);
}

// On success the caller owns *data and releases it with free. On failure neither output is
// written.
bool read_whole_file(const char* path, uint8_t** data, size_t* size) {
  if (!path || !data || !size) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  long len = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) len = std::ftell(f);
  if (len < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return false;
  }
  // An empty file still gets a one-byte block, because malloc(0) may return null and would look
  // like a failed allocation.
  uint8_t* block = static_cast<uint8_t*>(std::malloc(len > 0 ? (size_t)len : 1));
  if (!block) {
    std::fclose(f);
    return false;
  }
  const size_t got = len > 0 ? std::fread(block, 1, (size_t)len, f) : 0;
  std::fclose(f);
  // A short read fails the whole call, so callers never receive partly filled data.
  if (got != (size_t)len) {
    std::free(block);
    return false;
  }
  *data = block;
  *size = (size_t)len;
  return true;
}

// Returns the length written. "/g/Game.Disc.CUE" gives "game.disc": only the last extension goes.
// Stems are cut at 127 characters.
size_t file_stem_lower(const char* path, char out[128]) {
  out[0] = 0;
  const char* name = path_file_part(path);
  size_t n = std::strlen(name);
  const char* dot = std::strrchr(name, '.');
  // A name whose only dot comes first, such as ".cfg", is kept whole; otherwise its stem would be
  // empty.
  if (dot && dot != name) n = (size_t)(dot - name);
  if (n > 127) n = 127;
  for (size_t i = 0; i < n; ++i) out[i] = (char)std::tolower((unsigned char)name[i]);
  out[n] = 0;
  return n;
}

void copy_file(const char* from, const char* to) {
  if (!from || !to) return;
  // The source is opened first, so a source that cannot be opened leaves an existing destination
  // untouched. The caller gets no result.
  FILE* in = std::fopen(from, "rb");
  if (!in) return;
  FILE* out = std::fopen(to, "wb");
  if (!out) {
    std::fclose(in);
    return;
  }
  char block[8192];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, in)) > 0)
    if (std::fwrite(block, 1, n, out) != n) break;
  std::fclose(out);
  std::fclose(in);
}

bool file_opens(const char* path) {
  if (!path || !path[0]) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// ---- digest ------------------------------------------------------------------------------------

int file_digest_ctx(const char* path, uint8_t out[32], void** slot) {
  // Returns 0 on success, 1 for a null argument or a file that does not open, and 2 for a failed
  // read or no memory for the read block. `out` is written only on success.
  if (!path || !out) return 1;
  char* stream_buffer = static_cast<char*>(std::malloc(kDigestBlock));
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::free(stream_buffer);
    return 1;
  }
  // The larger buffer must be set before the first read. If its allocation failed, the stream
  // keeps its default buffering.
  if (stream_buffer) std::setvbuf(f, stream_buffer, _IOFBF, kDigestBlock);
  uint8_t* block = static_cast<uint8_t*>(std::malloc(kDigestBlock));
  // Stays -1 until the OpenSSL path has produced a digest, and any other outcome leads to the
  // fallback below.
  int rc = -1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // With a slot, ownership of the context passes to the caller, also when hashing fails. The early
  // returns above leave the slot unwritten, so the caller must set it to null first.
  if (slot) *slot = ctx;
  if (block && ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    bool ok = true;
    while (ok && !std::ferror(f) && !std::feof(f)) {
      const size_t n = std::fread(block, 1, kDigestBlock, f);
      if (n > 0 && EVP_DigestUpdate(ctx, block, n) != 1) ok = false;
    }
    unsigned int len = 0;
    uint8_t md[EVP_MAX_MD_SIZE];
    // The digest counts only if the loop stopped at end of file, not at an error, and has the
    // expected 32 bytes.
    if (ok && !std::ferror(f) && std::feof(f) && EVP_DigestFinal_ex(ctx, md, &len) == 1 && len == 32) {
      std::memcpy(out, md, 32);
      rc = 0;
    }
  }
  if (rc != 0) {
    // The built-in digest, from the start of the file again.
    if (std::ferror(f) || !block) {
      rc = 2;
    } else {
      // Clears the end-of-file state from the first pass; digest_builtin decides success by the
      // stream flags of its own pass.
      std::clearerr(f);
      if (std::fseek(f, 0, SEEK_SET) != 0 || std::ferror(f)) {
        rc = 2;
      } else {
        uint8_t md[32];
        rc = digest_builtin(f, block, md);
        if (rc == 0) std::memcpy(out, md, 32);
      }
    }
  }
  // The stream must be closed before stream_buffer is freed, because stdio uses that memory until
  // then.
  std::fclose(f);
  std::free(block);
  std::free(stream_buffer);
  if (!slot) EVP_MD_CTX_free(ctx);
  return rc;
}

int file_digest(const char* path, uint8_t out[32]) {
  // Null up front, since file_digest_ctx can return before storing a context; freeing a null
  // context does nothing.
  void* slot = nullptr;
  const int rc = file_digest_ctx(path, out, &slot);
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(slot));
  return rc;
}

// ---- identification and the disc set -----------------------------------------------------------

void identify_content_file(LauncherModel* m, const char* path) {
  if (!m) return;
  // Copied first because the path may point into the model's own buffers, for instance from
  // model_content_path, and those are rewritten below.
  char chosen[512];
  copy_text_bounded(chosen, sizeof chosen, path ? path : "");
  m->content_present = chosen[0] != 0;
  copy_text_bounded(m->content_path, sizeof m->content_path, chosen);
  // The prepared path and digest belonged to the previous file, so they must not survive a change
  // of content.
  m->prepared_content_path[0] = 0;
  m->prepared_content_digest[0] = 0;
  copy_text_bounded(m->content_file_name, sizeof m->content_file_name,
                    m->content_present ? path_file_part(m->content_path) : "(none)");
  m->content_size_text[0] = 0;
  m->content_verdict = 0;
  m->content_note[0] = 0;
  if (m->content_present) {
    if (FILE* f = std::fopen(m->content_path, "rb")) {
      long size = 0;
      if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
      // Shifting by 17 divides by 131072, the bytes in one Mbit: 4194304 bytes show as "4.00 MB
      // (32 Mbit)".
      if (size > 0)
        std::snprintf(m->content_size_text, sizeof m->content_size_text, "%.2f MB (%ld Mbit)",
                      (double)size / 1048576.0, size >> 17);
      std::fclose(f);
    }
  }
  // No content, an empty file and one that cannot be opened or measured all show "--".
  if (!m->content_size_text[0]) copy_text_bounded(m->content_size_text, sizeof m->content_size_text, "--");

  if (m->disc_set_count > 0) {
    const int count = m->disc_set_count;
    // The index is brought into range before anything else, because the override write below uses
    // it even when no entry matches.
    if (m->selected_disc_index < 0 || m->selected_disc_index >= count) m->selected_disc_index = 0;
    bool matched = false;
    if (m->content_path[0] && m->disc_set) {
      char want[128];
      file_stem_lower(m->content_path, want);
      for (int i = 0; i < count && !matched; ++i) {
        const char* p = model_disc_path(m, i);
        if (!p[0]) continue;
        char stem[128];
        file_stem_lower(p, stem);
        // An entry matches by exact path or by stem without case, so "/a/Game.cue" also matches
        // "/b/game.bin". The first match in set order wins.
        if (std::strcmp(p, m->content_path) == 0 || (want[0] && stem[0] && std::strcmp(want, stem) == 0)) {
          m->selected_disc_index = i;
          matched = true;
        }
      }
    }
    // A file that matches no entry becomes the path of the selected disc, so picking an unknown
    // file replaces that disc instead of leaving the set.
    if (!matched && m->content_present)
      copy_text_bounded(m->disc_path_override[m->selected_disc_index], 512, m->content_path);
    m->settings.current_disc_number = m->disc_set ? model_disc_number(m, m->selected_disc_index) : 0;
  } else {
    m->selected_disc_index = -1;
  }

  // Cleared even when no probe runs, so details of the previous disc do not remain.
  std::memset(&m->disc_info, 0, sizeof m->disc_info);
  if (m->content_present && m->probe_disc) {
    DiscCheckResult r;
    std::memset(&r, 0, sizeof r);
    m->probe_disc(m->content_path, &r);
    // The text fields are terminated by force before copying, because copy_text_bounded measures
    // its source with strlen.
    r.serial[sizeof r.serial - 1] = 0;
    r.region[sizeof r.region - 1] = 0;
    r.toc_fingerprint[sizeof r.toc_fingerprint - 1] = 0;
    r.toc_detail[sizeof r.toc_detail - 1] = 0;
    copy_text_bounded(m->disc_info.disc_serial, sizeof m->disc_info.disc_serial, r.serial);
    copy_text_bounded(m->disc_info.disc_region, sizeof m->disc_info.disc_region, r.region);
    m->disc_info.disc_header_ok = r.iso_header != 0;
    m->disc_info.disc_status = (int32_t)r.verdict;
    m->disc_info.disc_track_count = (int32_t)r.track_count;
    m->disc_info.disc_toc_ok = (int32_t)r.toc_ok;
    copy_text_bounded(m->disc_info.disc_toc_fingerprint, sizeof m->disc_info.disc_toc_fingerprint, r.toc_fingerprint);
    copy_text_bounded(m->disc_info.disc_toc_message, sizeof m->disc_info.disc_toc_message, r.toc_detail);
  }
}

int model_disc_count(const LauncherModel* m) { return m ? m->disc_set_count : 0; }

// Clamps a stale index for the caller without changing the model. With three discs, a stored 5
// gives 2 and a stored -1 gives 0; an empty set gives -1.
int model_current_disc_index(const LauncherModel* m) {
  if (!m || m->disc_set_count <= 0) return -1;
  const int i = m->selected_disc_index;
  return i < 0 ? 0 : (i >= m->disc_set_count ? m->disc_set_count - 1 : i);
}

// A configured number wins if positive; otherwise the position counts from one, so index 2 is disc
// 3. Zero means there is no such disc.
int model_disc_number(const LauncherModel* m, int i) {
  if (!in_set(m, i) || !m->disc_set) return 0;
  return m->disc_set[i].number > 0 ? m->disc_set[i].number : i + 1;
}

// A generated label lives in the model's buffer for this disc, which is why the model is not
// const. The caller must not free it.
const char* model_disc_label(LauncherModel* m, int i) {
  if (!in_set(m, i) || !m->disc_set) return "";
  if (m->disc_set[i].label && m->disc_set[i].label[0]) return m->disc_set[i].label;
  std::snprintf(m->disc_label_buffer[i], sizeof m->disc_label_buffer[i], "Disc %d", model_disc_number(m, i));
  return m->disc_label_buffer[i];
}

const char* model_disc_path(const LauncherModel* m, int i) {
  if (!in_set(m, i)) return "";
  // An override chosen at run time takes priority over the configured path.
  if (m->disc_path_override[i][0]) return m->disc_path_override[i];
  return disc_entry_path(m, i);
}

// Uses the configured entry even when an override is set, so it gives the name the configuration
// lists, not the file in use.
const char* model_disc_file_name(const LauncherModel* m, int i) {
  const char* p = disc_entry_path(m, i);
  return p[0] ? path_file_part(p) : "";
}

bool model_disc_present(const LauncherModel* m, int i) {
  if (!in_set(m, i) || !m->disc_set) return false;
  return file_opens(model_disc_path(m, i));
}

// Opens every disc's file on each call, so the answer follows the disk but costs file access.
int model_present_disc_count(const LauncherModel* m) {
  int n = 0;
  for (int i = 0; m && i < m->disc_set_count; ++i) n += model_disc_present(m, i) ? 1 : 0;
  return n;
}

void model_select_disc(LauncherModel* m, int i) {
  if (!in_set(m, i) || i == m->selected_disc_index) return;
  // Set before identifying: a disc without a path matches no entry, and the selection must still
  // end on it.
  m->selected_disc_index = i;
  char path[512];
  copy_text_bounded(path, sizeof path, m->disc_set ? model_disc_path(m, i) : "");
  identify_content_file(m, path);
}

// A null or empty path clears the override, and the configured path applies again. Only the
// selected disc is identified anew, as the content fields describe that one alone.
void model_set_disc_path(LauncherModel* m, int i, const char* path) {
  if (!in_set(m, i)) return;
  copy_text_bounded(m->disc_path_override[i], sizeof m->disc_path_override[i], path ? path : "");
  if (i == m->selected_disc_index) {
    char effective[512];
    copy_text_bounded(effective, sizeof effective, model_disc_path(m, i));
    identify_content_file(m, effective);
  }
}

int model_fill_sibling_discs(LauncherModel* m) {
  if (!m || m->disc_set_count < 2 || !m->disc_set) return 0;
  int source = -1;
  // The first disc that opens serves as the pattern for the names of the missing ones.
  for (int i = 0; i < m->disc_set_count && source < 0; ++i)
    if (model_disc_present(m, i)) source = i;
  if (source < 0) return 0;
  const int from = model_disc_number(m, source);
  char base[512];
  // A private copy, because model_set_disc_path below changes the model while the pattern is still
  // needed.
  copy_text_bounded(base, sizeof base, model_disc_path(m, source));
  static const char* const kWords[] = {"disc", "cd"};
  static const char* const kSeps[] = {" ", ""};
  int filled = 0;
  for (int j = 0; j < m->disc_set_count; ++j) {
    if (j == source || model_disc_present(m, j)) continue;
    const int to = model_disc_number(m, j);
    // With equal numbers the candidate would be the source file itself.
    if (to == from) continue;
    bool done = false;
    // Tries "disc 1", "disc1", "cd 1" and "cd1" in that order until a candidate opens. From
    // "/g/Game (Disc 1).cue", missing disc 2 is looked for at "/g/Game (Disc 2).cue".
    for (int w = 0; w < 2 && !done; ++w)
      for (int s = 0; s < 2 && !done; ++s) {
        std::string candidate;
        // Without a replacement the candidate equals the source path, which opens and would give
        // two discs the same file.
        if (replace_disc_token(base, kWords[w], kSeps[s], from, to, &candidate) == 0) continue;
        // Overrides are cut at 511 characters, so a longer path would be stored as a different
        // name from the one tested.
        if (candidate.size() >= 512 || !file_opens(candidate.c_str())) continue;
        model_set_disc_path(m, j, candidate.c_str());
        ++filled;
        done = true;
      }
  }
  return filled;
}

const char* model_content_path(const LauncherModel* m) { return m->content_path; }

// Hands the selected file to the settings as the launch source and clears older checksums, which
// may describe another file. Returns 1 in every case, even for a null model.
int model_prepare_play_content(LauncherModel* m) {
  if (!m) return 1;
  m->prepared_content_path[0] = 0;
  m->prepared_content_digest[0] = 0;
  copy_text_bounded(m->settings.launch_source_path, sizeof m->settings.launch_source_path, m->content_path);
  m->settings.launch_source_sha1[0] = 0;
  m->settings.launch_source_crc32[0] = 0;
  return 1;
}

int format_content_verdict(const LauncherModel* m, char* buffer, size_t size) {
  // Both formats take exactly one text, so one argument list serves either. The result is
  // snprintf's full length, which can exceed the buffer.
  return std::snprintf(buffer, size, m->content_present ? "%s not recognized" : "No %s loaded",
                       m->media_word ? m->media_word : "ROM");
}

size_t format_content_report(const LauncherModel* m, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  // append_format needs terminated text to append to.
  buffer[0] = 0;
  char verdict[64];
  format_content_verdict(m, verdict, sizeof verdict);
  append_format(buffer, size, "%s: %s\n", m->game_title ? m->game_title : "", verdict);
  append_format(buffer, size, "File: %s\n", m->content_present ? m->content_path : "(none)");
  return std::strlen(buffer);
}

// ---- remembered choices ------------------------------------------------------------------------

void remembered_choice_program_dir(const char* dir) {
  // Null returns to looking up the executable's own folder, while "" makes the folder count as
  // unknown.
  g_program_dir_overridden = dir != nullptr;
  g_program_dir_override = dir ? dir : "";
}

// An empty value removes the file, so a cleared choice is not read back later. Without a directory
// the name is relative to the current working directory.
void write_path_line_file(const char* dir, const char* name, const char* value) {
  if (!name || !name[0]) return;
  std::string path;
  if (!dir || !dir[0]) {
    path = name;
  } else {
    path = dir;
    const char last = path.back();
    if (last != '/' && last != '\\') path += '/';
    path += name;
  }
  if (path.size() > kCfgPathMax) return;
  if (value && value[0]) {
    std::string line = std::string(value) + "\n";
    atomic_write_file(path, line.data(), line.size(), nullptr);
  } else {
    std::remove(path.c_str());
  }
}

// Takes the path in file->name and fills file->line with the first line only, so a "disc.cfg"
// listing several discs yields the first. An empty first line counts as a failure.
bool read_path_line_file(PathLineFile* file) {
  if (!file || !file->name[0]) return false;
  file->line[0] = 0;
  FILE* f = std::fopen(file->name, "rb");
  if (!f) return false;
  if (!std::fgets(file->line, sizeof file->line, f)) file->line[0] = 0;
  std::fclose(f);
  file->line[sizeof file->line - 1] = 0;
  size_t n = std::strlen(file->line);
  while (n > 0 && (file->line[n - 1] == '\n' || file->line[n - 1] == '\r')) file->line[--n] = 0;
  return n > 0;
}

// Tries the name as given, then its file part in the program's directory. A remembered path that
// no longer opens is passed over, and `out` is untouched on failure.
bool read_remembered_path(const char* name, char out[1024]) {
  if (!name || !name[0] || !out) return false;
  PathLineFile file;
  copy_text_bounded(file.name, sizeof file.name, name);
  if (read_path_line_file(&file) && file_opens(file.line)) {
    copy_text_bounded(out, 1024, file.line);
    return true;
  }
  const std::string dir = program_dir();
  if (dir.empty() || !join_dir_and_name(dir.c_str(), path_file_part(name), file.name, sizeof file.name)) return false;
  if (read_path_line_file(&file) && file_opens(file.line)) {
    copy_text_bounded(out, 1024, file.line);
    return true;
  }
  return false;
}

void remember_content_choices(LauncherModel* m) {
  if (!m) return;
  const char* content = m->content_path[0] ? m->content_path : "";
  // One rule for "bios.cfg" and the host's writers alike: a selected file is remembered, the
  // built-in BIOS removes the file.
  const char* bios = m->bios_path[0] ? m->bios_path : "";
  std::string disc_text = content;
  // One line per disc in set order. A disc without a path leaves an empty line, so line positions
  // still match disc positions: "a", "", "c" for three discs. A single content path is written
  // instead if the list is too long or no disc opens.
  if (m->disc_set_count >= 2) {
    std::string list;
    for (int i = 0; i < m->disc_set_count; ++i) {
      if (i) list += '\n';
      if (m->disc_set) list += model_disc_path(m, i);
    }
    if (list.size() <= kDiscListMax && model_present_disc_count(m) >= 1) disc_text = list;
  }
  // The three targets are the working directory (left empty), the program's directory and the
  // folder of the relaunch path.
  std::string dirs[3];
  dirs[1] = program_dir();
  if (m->relaunch_path[0]) {
    const char* a = std::strrchr(m->relaunch_path, '/');
    const char* b = std::strrchr(m->relaunch_path, '\\');
    const char* sep = a > b ? a : b;
    if (sep && sep != m->relaunch_path && (size_t)(sep - m->relaunch_path) <= 1023)
      dirs[2].assign(m->relaunch_path, (size_t)(sep - m->relaunch_path));
  }
  for (int d = 0; d < 3; ++d) {
    // Only the first entry may be empty; an empty later one means unknown and would write to the
    // working directory a second time.
    if (d > 0 && dirs[d].empty()) continue;
    write_path_line_file(dirs[d].c_str(), "rom.cfg", content);
    write_path_line_file(dirs[d].c_str(), "disc.cfg", disc_text.c_str());
    write_path_line_file(dirs[d].c_str(), "bios.cfg", bios);
  }
  const LauncherCodegenBlock& g = m->codegen;
  if (!m->codegen_host_present) return;
  // Sets of two or more go to the host's set writer; a single disc, or a host without that writer,
  // uses the selection writer.
  if (m->disc_set_count >= 2 && g.write_disc_set) {
    // Limited to eight to fit the local array. Discs without a path are passed as "", which keeps
    // array index and disc index equal.
    const int n = m->disc_set_count > 8 ? 8 : m->disc_set_count;
    const char* paths[8];
    for (int i = 0; i < n; ++i) paths[i] = m->disc_set ? model_disc_path(m, i) : "";
    g.write_disc_set(g.user, paths, n, bios);
  } else if (g.write_selection) {
    g.write_selection(g.user, content, bios);
  }
}
