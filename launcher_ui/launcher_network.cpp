// The network settings file, the local address list, the free-port probes and the identity section.
#include <imgui.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/atomic_file.h"
#include "host/host_ops.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_netplay.h"
#include "launcher_ui/launcher_text.h"
#include "launcher_ui/launcher_widgets.h"

namespace fs = std::filesystem;

namespace {

// Kept relative because it is used in two ways: joined to the data folder by
// network_settings_path, and as it stands, against the current folder, in read_network_settings.
constexpr const char* kSettingsRel = "saves/netplay/network settings";

// Finds out by really binding a UDP socket on all interfaces and closing it again. The answer
// holds only for that moment, since another program can take the port afterwards. A socket that
// cannot be created also counts as not free.
bool binds(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons((uint16_t)port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The reason part of an atomic_write_file error ("cannot write <tmp>: <reason>").
std::string reason_of(const std::string& error) {
  // Searches from the end, so colons inside the path do not matter: "cannot write a: b: disk full"
  // gives "disk full". Text without a separator is returned whole.
  const size_t at = error.rfind(": ");
  return at == std::string::npos ? error : error.substr(at + 2);
}

// Unknown keys, lines without '=' and empty values are skipped, which leaves the model's present
// values in place. Nothing is trimmed, so a space before '=' makes the key unknown.
void apply_settings_text(LauncherModel* m, const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts; pos then lands past the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Drops the carriage return of a file saved with CRLF endings, which would otherwise become
    // part of the value.
    const size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    // Only the first '=' splits the line, so a value may contain more of them: "lobby_url=a=b"
    // gives "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (value.empty()) continue;
    if (key == "lobby_url") {
      copy_text_bounded(m->lobby_url_edit, sizeof m->lobby_url_edit, value.c_str());
    } else if (key == "preferred_ip") {
      copy_text_bounded(m->advertised_ip, sizeof m->advertised_ip, value.c_str());
      // The address is stored as the shown one and as the preference. refresh_local_addresses
      // looks at the preference first when it picks from the list.
      copy_text_bounded(m->net.preferred_ip, sizeof m->net.preferred_ip, value.c_str());
    } else if (key == "preferred_port") {
      copy_text_bounded(m->lan_port_edit, sizeof m->lan_port_edit, value.c_str());
    }
  }
}

}  // namespace

std::string network_settings_path(const LauncherModel* m) {
  // With no model or no data folder the path starts at the current folder.
  const std::string dir = m && m->data_dir[0] ? m->data_dir : ".";
  return dir + "/" + kSettingsRel;
}

int write_network_settings(LauncherModel* m) {
  if (!m) return -1;
  const std::string path = network_settings_path(m);
  std::error_code ec;
  // The error is not looked at here: if the folder could not be made, the write below fails and
  // reports it.
  fs::create_directories(fs::path(path).parent_path(), ec);
  const char* ip = m->net.preferred_ip[0] ? m->net.preferred_ip : m->advertised_ip;
  char text[512];
  const int n = std::snprintf(text, sizeof text, "lobby_url=%s\npreferred_ip=%s\npreferred_port=%s\n", m->lobby_url_edit,
                              ip, m->lan_port_edit);
  std::string error;
  if (n < 0 || !atomic_write_file(path, text, (size_t)n, &error)) {
    std::snprintf(m->net.status, sizeof m->net.status, "cannot save %s: %s", path.c_str(), reason_of(error).c_str());
    return -1;
  }
  return 0;
}

bool read_network_settings(LauncherModel* m) {
  // The flag is set before the file is touched, so each model gets one attempt, even if no file
  // exists. False therefore also means "already read", not just a failure.
  if (!m || m->net.network_settings_read) return false;
  m->net.network_settings_read = 1;
  const std::string path = network_settings_path(m);
  std::error_code ec;
  // An old launcher kept the file under whatever folder it was started in: taken over once.
  if (!fs::exists(path, ec) && fs::is_regular_file(kSettingsRel, ec) &&
      !fs::equivalent(fs::path(kSettingsRel), fs::path(path), ec)) {
    // Errors of this takeover are dropped. If the copy did not work, the open below finds no file
    // and the function returns false.
    fs::create_directories(fs::path(path).parent_path(), ec);
    fs::copy_file(kSettingsRel, path, fs::copy_options::skip_existing, ec);
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  // Three short lines: the first 4 KiB are read, whatever the file's size.
  std::string text(4096, '\0');
  f.read(text.data(), std::streamsize(text.size()));
  // A short file leaves the rest of the buffer as zero bytes, so the text is cut to the count
  // really read before it is parsed.
  text.resize(size_t(f.gcount()));
  apply_settings_text(m, text);
  return true;
}

// Rebuilds the address list from the host's rows, falls back to a single address, then settles
// which entry is advertised.
void refresh_local_addresses(LauncherModel* m) {
  HostOps* h = m ? m->hostops : nullptr;
  if (!m || !m->lobby_enabled || !h) return;
  LauncherNetplayFields& n = m->net;
  n.local_address_count = 0;
  if (h->local_address_row) {
    for (int i = 0; i < 8; ++i) {
      HostLocalAddressRow row{};
      // A zero return ends the list, while a row with an empty address is merely skipped and the
      // next one is asked for.
      if (!h->local_address_row(h->user, i, &row)) break;
      // Both strings are terminated here before strcmp and the copies read them.
      row.address[63] = row.interface_name[63] = 0;
      if (!row.address[0]) continue;
      bool seen = false;
      for (int k = 0; k < n.local_address_count; ++k) seen = seen || !std::strcmp(n.local_addresses[k].address, row.address);
      if (seen) continue;
      LauncherLocalAddress& e = n.local_addresses[n.local_address_count++];
      copy_text_bounded(e.address, sizeof e.address, row.address);
      copy_text_bounded(e.label, sizeof e.label, row.interface_name);
    }
  }
  if (n.local_address_count == 0 && h->local_address) {
    char one[64] = "";
    if (h->local_address(h->user, one, sizeof one) && one[0]) {
      copy_text_bounded(n.local_addresses[0].address, 64, one);
      copy_text_bounded(n.local_addresses[0].label, 64, "Local network");
      n.local_address_count = 1;
    }
  }
  if (n.local_address_count == 0) {
    // The preference is left alone, so a later refresh can pick that address again once it is
    // back.
    copy_text_bounded(m->advertised_ip, sizeof m->advertised_ip, "Unavailable");
    return;
  }
  const char* target = n.preferred_ip[0] ? n.preferred_ip : m->advertised_ip;
  // Entry 0 is the choice when the wanted address is not in the list. Both fields then take the
  // pick, so the old preference is replaced.
  int chosen = 0;
  for (int k = 0; k < n.local_address_count; ++k)
    if (!std::strcmp(n.local_addresses[k].address, target)) chosen = k;
  char pick[64];
  copy_text_bounded(pick, sizeof pick, n.local_addresses[chosen].address);
  copy_text_bounded(m->advertised_ip, sizeof m->advertised_ip, pick);
  copy_text_bounded(n.preferred_ip, sizeof n.preferred_ip, pick);
}

// A start outside 1..65535 becomes 7777 and a tries of 0 or less becomes 32. Starting at 65530
// with 32 tries tests only the six ports up to 65535, then gives -1.
int probe_udp_port_from(int start, int tries) {
  int port = start >= 1 && start <= 65535 ? start : 7777;
  const int n = tries > 0 ? tries : 32;
  for (int i = 0; i < n && port <= 65535; ++i, ++port)
    if (binds(port)) return port;
  return -1;
}

int find_free_udp_port(char* buffer, size_t size) {
  // Tries 7778 to 7809, leaving out 7777, the default port of the functions around it.
  for (int port = 7778; port < 7778 + 32; ++port) {
    if (!binds(port)) continue;
    if (!buffer || size < 16) return -1;
    const int n = std::snprintf(buffer, size, "0.0.0.0:%d", port);
    return n < 0 || (size_t)n >= size ? -1 : 0;
  }
  return -1;
}

// The range test has to come first: binds narrows the port to 16 bits, so 65537 would test port 1,
// and binding port 0 lets the system choose one.
bool udp_port_is_free(int port) { return port >= 1 && port <= 65535 && binds(port); }

// Reads the digits after the last colon and falls back to 7777 for anything unusable: "host:8000"
// gives 8000, while "host", "host:80a" and "host:0" give 7777.
int endpoint_port(const char* text) {
  if (!text || !text[0]) return 7777;
  const char* colon = std::strrchr(text, ':');
  if (!colon || !colon[1]) return 7777;
  long v = 0;
  for (const char* p = colon + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return 7777;
    v = v * 10 + (*p - '0');
    // Tested after each digit, so a long run of digits cannot overflow v.
    if (v > 65535) return 7777;
  }
  return v >= 1 ? (int)v : 7777;
}

// Replaces the part after the last colon, or appends a port if there is no colon: "host:7777" with
// 8000 becomes "host:8000". On -1 the buffer is unchanged.
int set_endpoint_port(char* buffer, size_t size, int port) {
  if (!buffer || size <= 3 || port < 1 || port > 65535) return -1;
  const char* colon = std::strrchr(buffer, ':');
  const size_t len = colon ? (size_t)(colon - buffer) : std::strlen(buffer);
  char host[64];
  std::snprintf(host, sizeof host, "%.*s", (int)(len < 63 ? len : 63), buffer);
  if (!host[0]) std::snprintf(host, sizeof host, "0.0.0.0");
  // Built apart from buffer, so the size test comes before the first byte is overwritten. A host
  // of 63 characters, a colon and five digits make 69, which fits here.
  char out[96];
  const int n = std::snprintf(out, sizeof out, "%s:%d", host, port);
  if (n < 0 || (size_t)n >= size) return -1;
  std::memcpy(buffer, out, (size_t)n + 1);
  return 0;
}

// Stricter than endpoint_port, with no fallback: signs, spaces, "0" and "65536" are refused.
// Leading zeros pass, so "007" is valid.
bool port_text_valid(const char* text) {
  if (!text || !text[0]) return false;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

bool identity_section_visible(const LauncherModel*) {
  // The host configuration offers no identity section for this console, so it is never drawn.
  return false;
}

// Does not ask identity_section_visible itself; that is left to the caller. The field edits
// settings.player_name in place, and the hint shows while it is empty.
void draw_identity_section(LauncherModel* m, const LauncherTheme& t) {
  if (!m) return;
  ImGui::BeginChild("identity", ImVec2(0, 0), ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY);
  section_title("ONLINE");
  ImGui::TextUnformatted(ui_text("Player name"));
  ImGui::SetNextItemWidth(-1);
  ImGui::InputTextWithHint("##identity_name", ui_text("console default"), m->settings.player_name,
                           sizeof m->settings.player_name);
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", ui_text("The name other players see online (the console nickname). Leave empty for the "
                                    "default."));
  (void)t;
  // Dear ImGui wants EndChild for each BeginChild, whatever BeginChild returned.
  ImGui::EndChild();
}
