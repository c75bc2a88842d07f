#include "savestate/runtime_menu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

struct RuntimeMenu {
  RuntimeMenuDefinition def{};
  std::vector<std::string> sections;
  size_t current = 0;
  size_t selection = 0;
  uint32_t open = 0;
  uint32_t in_section = 0;
  char folder[192] = {};
  size_t depth = 0;
  size_t stack[8] = {};
  int32_t ticks = 0;
  float tick_fraction = 0;
  std::string message;
  RuntimeMenuItem* owned_items = nullptr;
  const char** owned_labels = nullptr;
  int32_t* owned_values = nullptr;
  const char** confirm = nullptr;  // one text or null per item
  const RuntimeMenuItem* pending = nullptr;
  uint32_t editing = 0;
  char edit[128] = {};
  float dim = 150.0f / 255.0f;
  float opacity = 1.0f;
  char toast_title[96] = {};
  char toast_text[320] = {};
};

namespace {

const char* item_path(const RuntimeMenuItem& it) {
  return (it.path && it.path[0]) ? it.path : "Settings";
}

bool path_valid(const char* p) {
  const size_t n = std::strlen(p);
  if (n == 0 || p[0] == '/' || p[n - 1] == '/') return false;
  return std::strstr(p, "//") == nullptr;
}

bool section_valid(const RuntimeMenu* m) { return m->current < m->sections.size(); }

std::string current_path(const RuntimeMenu* m) {
  std::string p = m->sections[m->current];
  if (m->folder[0]) p += "/", p += m->folder;
  return p;
}

// One entry of the current level: an item, or a folder named by the next path part.
struct Entry {
  const RuntimeMenuItem* item;
  std::string folder;
};

std::vector<Entry> entries(const RuntimeMenu* m) {
  std::vector<Entry> out;
  if (!section_valid(m)) return out;
  const std::string cur = current_path(m);
  for (size_t i = 0; i < m->def.item_count; ++i) {
    const RuntimeMenuItem& it = m->def.items[i];
    const char* p = item_path(it);
    if (!path_valid(p)) continue;
    if (cur == p) {
      out.push_back({&it, {}});
      continue;
    }
    if (std::strncmp(p, cur.c_str(), cur.size()) != 0 || p[cur.size()] != '/') continue;
    const char* next = p + cur.size() + 1;
    const char* end = std::strchr(next, '/');
    std::string name(next, end ? size_t(end - next) : std::strlen(next));
    if (name.empty()) continue;
    bool seen = false;
    for (const Entry& e : out) seen = seen || (!e.item && e.folder == name);
    if (!seen) out.push_back({nullptr, name});
  }
  return out;
}

void select_first(RuntimeMenu* m) {
  m->selection = 0;
  if (!section_valid(m) || !(m->def.nav_flags & 1)) return;
  const auto es = entries(m);
  for (size_t i = 0; i < es.size(); ++i)
    if (!es[i].item || runtime_menu_item_enabled(m, es[i].item)) {
      m->selection = i;
      return;
    }
}

void clear_level(RuntimeMenu* m) {
  m->folder[0] = 0;
  m->depth = 0;
}

void set_open(RuntimeMenu* m) {
  if (m->open) return;
  m->open = 1;
  if (m->def.open_changed) m->def.open_changed(m->def.user, 1);
}

void set_message_ticks(RuntimeMenu* m, const char* text, int ticks) {
  m->message = text ? text : "";
  m->tick_fraction = 0;
  m->pending = nullptr;
  m->ticks = m->message.empty() ? 0 : ticks;
}

const char* confirm_text(const RuntimeMenu* m, const RuntimeMenuItem* it) {
  if (!m->confirm || it < m->def.items || it >= m->def.items + m->def.item_count) return nullptr;
  return m->confirm[it - m->def.items];
}

// Two accepts of the same item within the message's lifetime run a confirming action. Items
// without a key are told apart by identity, so one keyless item never confirms another.
bool confirm(RuntimeMenu* m, const RuntimeMenuItem* it, const char* text) {
  const RuntimeMenuItem* p = m->pending;
  if (p && m->ticks > 0) {
    const bool same = (p->key && it->key) ? std::strcmp(p->key, it->key) == 0 : p == it;
    if (same) {
      m->pending = nullptr;
      return true;
    }
  }
  set_message_ticks(m, text, 180);
  m->pending = it;
  return false;
}

void copy_cut(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  std::snprintf(dst, size, "%s", src ? src : "");
}

int choice_count(const RuntimeMenuItem* it) {
  if (it->choice_labels) return int(it->choice_count);
  return it->maximum - it->minimum + 1;
}

}  // namespace

RuntimeMenu* runtime_menu_create(const RuntimeMenuDefinition* def) {
  if (!def || !def->items || def->item_count == 0) return nullptr;
  RuntimeMenu* m = new (std::nothrow) RuntimeMenu;
  if (!m) return nullptr;
  m->def = *def;
  for (size_t i = 0; i < def->item_count; ++i) {
    const char* p = item_path(def->items[i]);
    if (!path_valid(p)) continue;
    const char* slash = std::strchr(p, '/');
    std::string s(p, slash ? size_t(slash - p) : std::strlen(p));
    bool seen = false;
    for (const auto& e : m->sections) seen = seen || e == s;
    if (!seen) m->sections.push_back(s);
  }
  return m;
}

void runtime_menu_destroy(RuntimeMenu* m) {
  if (!m) return;
  if (m->open && m->def.open_changed) m->def.open_changed(m->def.user, 0);
  std::free(m->owned_items);
  std::free(m->owned_labels);
  std::free(m->owned_values);
  std::free(m->confirm);
  delete m;
}

int runtime_menu_is_open(const RuntimeMenu* m) { return m ? int(m->open) : 0; }

void runtime_menu_open(RuntimeMenu* m) {
  if (!m) return;
  m->in_section = 0;
  clear_level(m);
  m->selection = 0;
  set_open(m);
}

void runtime_menu_close(RuntimeMenu* m) {
  if (!m) return;
  m->editing = 0;
  if (m->pending) {
    m->pending = nullptr;
    m->message.clear();
    m->ticks = 0;
  }
  if (!m->open) return;
  m->open = 0;
  m->in_section = 0;
  clear_level(m);
  if (m->def.open_changed) m->def.open_changed(m->def.user, 0);
}

int runtime_menu_open_section(RuntimeMenu* m, const char* name) {
  if (!m || !name) return 0;
  for (size_t i = 0; i < m->sections.size(); ++i)
    if (m->sections[i] == name) {
      runtime_menu_open(m);
      runtime_menu_select_section(m, i);
      return 1;
    }
  return 0;
}

void runtime_menu_select_section(RuntimeMenu* m, size_t index) {
  if (!m || index >= m->sections.size()) return;
  m->current = index;
  m->in_section = 1;
  clear_level(m);
  select_first(m);
}

void runtime_menu_reset_level(RuntimeMenu* m) {
  if (!m) return;
  m->in_section = 0;
  m->selection = 0;
  clear_level(m);
}

int runtime_menu_input(RuntimeMenu* m, int button, int pressed, int repeat) {
  if (!m) return 0;
  if (!m->open) {
    if (button != kMenuButtonMenu || !pressed || repeat) return 0;
    m->in_section = 0;
    m->selection = 0;
    clear_level(m);
    set_open(m);
    return 1;
  }
  if (!pressed || button < 0 || button > 6) return 1;
  switch (button) {
    case kMenuButtonMenu:
      if (!repeat) runtime_menu_close(m);
      break;
    case kMenuButtonBack:
      if (repeat) break;
      if (m->in_section && m->folder[0]) {
        runtime_menu_leave_folder(m);
      } else if (m->in_section) {
        m->in_section = 0;
        m->selection = 0;
        m->depth = 0;
      } else {
        runtime_menu_close(m);
      }
      break;
    case kMenuButtonUp:
    case kMenuButtonDown: {
      const int d = button == kMenuButtonUp ? -1 : 1;
      if (!m->in_section) {
        const size_t n = m->sections.size();
        if (n) m->current = (m->current + n + size_t(d)) % n;
        break;
      }
      const auto es = entries(m);
      const size_t n = es.size();
      if (!n) break;
      size_t s = m->selection;
      for (size_t tries = 0; tries < n; ++tries) {
        s = (s + n + size_t(d)) % n;
        if (!(m->def.nav_flags & 1) || !es[s].item || runtime_menu_item_enabled(m, es[s].item)) {
          m->selection = s;
          break;
        }
      }
      break;
    }
    case kMenuButtonAccept:
      if (m->in_section) {
        runtime_menu_change_value(m, 1, 1, repeat);
      } else if (!repeat && section_valid(m)) {
        m->in_section = 1;
        clear_level(m);
        select_first(m);
      }
      break;
    default:  // left, right
      if (m->in_section) runtime_menu_change_value(m, button == kMenuButtonLeft ? -1 : 1, 0, repeat);
      break;
  }
  return 1;
}

int runtime_menu_change_value(RuntimeMenu* m, int direction, int accept, int repeat) {
  if (!m || !section_valid(m)) return 0;
  const auto es = entries(m);
  if (m->selection >= es.size()) return 0;
  const Entry& e = es[m->selection];
  if (!e.item) {
    if (accept && !repeat) return runtime_menu_enter_folder(m, m->selection);
    return 0;
  }
  const RuntimeMenuItem* it = e.item;
  if (!runtime_menu_item_enabled(m, it)) return 0;
  if (it->kind == kMenuAction) {
    if (!accept || repeat) return 0;
    const char* c = confirm_text(m, it);
    if (c && !confirm(m, it, c)) return 0;
    if (m->def.run_action && m->def.run_action(m->def.user, it)) set_message_ticks(m, "Done", 90);
    return 1;
  }
  if (it->kind == kMenuText) {
    if (!accept || repeat) return 0;
    m->edit[0] = 0;
    if (!m->def.get_text || !m->def.get_text(m->def.user, it, m->edit, sizeof m->edit)) m->edit[0] = 0;
    m->edit[sizeof m->edit - 1] = 0;
    m->editing = 1;
    return 1;
  }
  if (!m->def.set_value) return 0;
  int v = 0;
  if (!m->def.get_value || !m->def.get_value(m->def.user, it, &v)) return 0;
  const int d = direction < 0 ? -1 : 1;
  int nv = v;
  if (it->kind == kMenuToggle) {
    if (repeat) return 0;
    nv = v == 0 ? 1 : 0;
  } else if (it->kind == kMenuRange) {
    const int step = it->step < 1 ? 1 : it->step;
    long long t = (long long)v + (long long)d * step;
    if (t > it->maximum) t = it->maximum;
    if (t < it->minimum) t = it->minimum;
    nv = int(t);
  } else if (it->kind == kMenuChoice) {
    const int n = choice_count(it);
    if (n < 1) return 0;
    if (it->choice_values) {
      int pos = 0;
      for (int i = 0; i < n; ++i)
        if (it->choice_values[i] == v) {
          pos = i;
          break;
        }
      nv = it->choice_values[(pos + d + n) % n];
    } else {
      nv = it->minimum + int((((long long)v - it->minimum + d) % n + n) % n);
    }
  } else {
    return 0;
  }
  if (nv == v) return 0;
  const std::string before = m->message;
  const int before_ticks = m->ticks;
  m->message.clear();
  m->ticks = 0;
  if (!m->def.set_value(m->def.user, it, nv)) {
    m->message = before;
    m->ticks = before_ticks;
    return 0;
  }
  if (m->ticks <= 0 && m->message.empty()) set_message_ticks(m, "Saved", 90);
  m->pending = nullptr;
  if (m->def.after_change) m->def.after_change(m->def.user);
  return 1;
}

void runtime_menu_set_message(RuntimeMenu* m, const char* text) {
  if (m) set_message_ticks(m, text, 180);
}

void runtime_menu_set_toast(RuntimeMenu* m, const char* title, const char* text) {
  if (!m) return;
  copy_cut(m->toast_title, sizeof m->toast_title, title);
  copy_cut(m->toast_text, sizeof m->toast_text, text);
}

int runtime_menu_has_toast(const RuntimeMenu* m) {
  return m && (m->toast_title[0] || m->toast_text[0]) ? 1 : 0;
}

void runtime_menu_set_opacity(RuntimeMenu* m, float dim, float opacity) {
  if (!m) return;
  auto clamp = [](float v) { return v < 0 ? 0.0f : v > 1 ? 1.0f : v; };
  m->dim = clamp(dim);
  m->opacity = clamp(opacity);
}

size_t runtime_menu_entry_count(const RuntimeMenu* m) { return m ? entries(m).size() : 0; }

const RuntimeMenuItem* runtime_menu_entry(const RuntimeMenu* m, size_t index, char* name, size_t size) {
  if (name && size) name[0] = 0;
  if (!m) return nullptr;
  const auto es = entries(m);
  if (index >= es.size()) return nullptr;
  if (es[index].item) return es[index].item;
  copy_cut(name, size, es[index].folder.c_str());
  return nullptr;
}

int runtime_menu_enter_folder(RuntimeMenu* m, size_t index) {
  if (!m || m->depth >= 8 || !section_valid(m)) return 0;
  const auto es = entries(m);
  if (index >= es.size() || es[index].item || es[index].folder.empty()) return 0;
  std::string np = m->folder;
  if (!np.empty()) np += "/";
  np += es[index].folder;
  if (np.size() > 191) return 0;
  m->stack[m->depth++] = index;
  std::memcpy(m->folder, np.c_str(), np.size() + 1);
  select_first(m);
  return 1;
}

int runtime_menu_leave_folder(RuntimeMenu* m) {
  if (!m || !m->folder[0]) return 0;
  char* slash = std::strrchr(m->folder, '/');
  if (slash) *slash = 0;
  else m->folder[0] = 0;
  if (m->depth) m->selection = m->stack[--m->depth];
  else m->selection = 0;
  return 1;
}

void runtime_menu_breadcrumb(const RuntimeMenu* m, char* buf, size_t size) {
  if (!buf || !size) return;
  buf[0] = 0;
  if (!m || !section_valid(m)) return;
  const std::string p = current_path(m);
  size_t o = 0;
  for (char c : p) {
    if (o + 4 >= size) break;
    if (c == '/') {
      std::memcpy(buf + o, " > ", 3);
      o += 3;
    } else {
      buf[o++] = c;
    }
  }
  buf[o] = 0;
}

void runtime_menu_current_path(const RuntimeMenu* m, char* buf) {
  if (!buf) return;
  buf[0] = 0;
  if (!m || !section_valid(m)) return;
  copy_cut(buf, 256, current_path(m).c_str());
}

int runtime_menu_item_enabled(const RuntimeMenu* m, const RuntimeMenuItem* item) {
  if (!m || !item) return 0;
  return m->def.is_enabled ? (m->def.is_enabled(m->def.user, item) ? 1 : 0) : 1;
}

int runtime_menu_item_value(const RuntimeMenu* m, const RuntimeMenuItem* item, int* out) {
  if (!m || !item || !out || !m->def.get_value) return 0;
  return m->def.get_value(m->def.user, item, out) ? 1 : 0;
}

int runtime_menu_item_text(const RuntimeMenu* m, const RuntimeMenuItem* item, char* buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  int ok = 0;
  if (m && item && m->def.get_text) ok = m->def.get_text(m->def.user, item, buf, size) ? 1 : 0;
  if (!ok) buf[0] = 0;
  buf[size - 1] = 0;
  return ok;
}

int runtime_menu_commit_text(RuntimeMenu* m, const RuntimeMenuItem* item, const char* text) {
  if (!m || !item || !m->def.set_text || !m->def.set_text(m->def.user, item, text)) return 0;
  set_message_ticks(m, "Saved", 90);
  if (m->def.after_change) m->def.after_change(m->def.user);
  return 1;
}

int runtime_menu_is_editing(const RuntimeMenu* m) { return m && m->open && m->editing ? 1 : 0; }

void runtime_menu_format_value(const RuntimeMenu* m, const RuntimeMenuItem* it, char* buf) {
  if (!buf) return;
  buf[0] = 0;
  if (!m || !it) return;
  if (it->kind == kMenuAction) {
    copy_cut(buf, 96, ">");
    return;
  }
  int v = 0;
  if (!runtime_menu_item_value(m, it, &v)) {
    copy_cut(buf, 96, "?");
    return;
  }
  if (it->kind == kMenuToggle) {
    copy_cut(buf, 96, v ? "On" : "Off");
  } else if (it->kind == kMenuChoice && it->choice_labels) {
    copy_cut(buf, 96, "?");
    for (uint64_t i = 0; i < it->choice_count; ++i) {
      const long long iv = it->choice_values ? it->choice_values[i] : (long long)it->minimum + (long long)i;
      if (iv == v) {
        copy_cut(buf, 96, it->choice_labels[i] ? it->choice_labels[i] : "");
        break;
      }
    }
  } else {
    std::snprintf(buf, 96, "%d", v);
  }
}

size_t runtime_menu_row_count(const RuntimeMenu* m) {
  if (!m) return 0;
  return m->in_section ? runtime_menu_entry_count(m) : m->sections.size();
}

size_t runtime_menu_row_selected(const RuntimeMenu* m) {
  if (!m) return 0;
  return m->in_section ? m->selection : m->current;
}

int runtime_menu_row_info(const RuntimeMenu* m, size_t index, RuntimeMenuRow* row) {
  if (!m || !row || index >= runtime_menu_row_count(m)) return 0;
  *row = RuntimeMenuRow{};
  if (!m->in_section) {
    copy_cut(row->label, sizeof row->label, m->sections[index].c_str());
    row->enabled = 1;
    return 1;
  }
  row->item = runtime_menu_entry(m, index, row->label, sizeof row->label);
  row->enabled = 1;
  if (!row->item) return 1;
  copy_cut(row->label, sizeof row->label, row->item->label);
  row->enabled = uint32_t(runtime_menu_item_enabled(m, row->item));
  if (row->item->kind == kMenuText) runtime_menu_item_text(m, row->item, row->value, sizeof row->value);
  else runtime_menu_format_value(m, row->item, row->value);
  return 1;
}

size_t runtime_menu_section_item_count(const RuntimeMenu* m, size_t section) {
  size_t n = 0;
  while (runtime_menu_section_item(m, section, n)) ++n;
  return n;
}

const RuntimeMenuItem* runtime_menu_section_item(const RuntimeMenu* m, size_t section, size_t n) {
  if (!m || section >= m->sections.size()) return nullptr;
  for (size_t i = 0; i < m->def.item_count; ++i) {
    if (m->sections[section] != item_path(m->def.items[i])) continue;
    if (n-- == 0) return &m->def.items[i];
  }
  return nullptr;
}

const RuntimeMenuDefinition* runtime_menu_definition(const RuntimeMenu* m) { return m ? &m->def : nullptr; }
int runtime_menu_in_section(const RuntimeMenu* m) { return m ? int(m->in_section) : 0; }
const char* runtime_menu_folder_path(const RuntimeMenu* m) { return m ? m->folder : ""; }
const char* runtime_menu_message(const RuntimeMenu* m) { return m ? m->message.c_str() : ""; }
int runtime_menu_message_ticks(const RuntimeMenu* m) { return m ? m->ticks : 0; }
void runtime_menu_take_tick(RuntimeMenu* m) {
  if (m && m->ticks > 0) --m->ticks;
}
const char* runtime_menu_toast_title(const RuntimeMenu* m) { return m ? m->toast_title : ""; }
const char* runtime_menu_toast_text(const RuntimeMenu* m) { return m ? m->toast_text : ""; }
float runtime_menu_dim(const RuntimeMenu* m) { return m ? m->dim : 0; }
float runtime_menu_opacity(const RuntimeMenu* m) { return m ? m->opacity : 0; }
size_t runtime_menu_section_count(const RuntimeMenu* m) { return m ? m->sections.size() : 0; }
const char* runtime_menu_section_name(const RuntimeMenu* m, size_t i) {
  return m && i < m->sections.size() ? m->sections[i].c_str() : nullptr;
}
size_t runtime_menu_current_section(const RuntimeMenu* m) { return m ? m->current : 0; }

void runtime_menu_set_current_section(RuntimeMenu* m, size_t index) {
  if (!m || index >= m->sections.size() || index == m->current) return;
  m->current = index;
  clear_level(m);
  m->selection = 0;
  if (m->in_section) select_first(m);
}

void runtime_menu_select_entry(RuntimeMenu* m, size_t index) {
  if (!m || index >= runtime_menu_entry_count(m)) return;
  m->in_section = 1;
  m->selection = index;
}

char* runtime_menu_edit_buffer(RuntimeMenu* m) { return m ? m->edit : nullptr; }

void runtime_menu_end_edit(RuntimeMenu* m) {
  if (m) m->editing = 0;
}

void runtime_menu_advance_ticks(RuntimeMenu* m, float seconds) {
  if (!m || m->ticks <= 0 || !(seconds > 0)) return;
  const float total = m->tick_fraction + 60.0f * seconds;
  if (total >= float(m->ticks)) {
    m->ticks = 0;
    m->tick_fraction = 0;
    return;
  }
  const int whole = int(total);
  m->ticks -= whole;
  m->tick_fraction = total - float(whole);
}

// Hands the default definition's arrays to the menu that now refers to them.
void runtime_menu_adopt(RuntimeMenu* m, RuntimeMenuItem* items, const char** labels, int32_t* values,
                        const char** confirm) {
  m->owned_items = items;
  m->owned_labels = labels;
  m->owned_values = values;
  m->confirm = confirm;
}
