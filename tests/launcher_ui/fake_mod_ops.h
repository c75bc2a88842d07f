// An in-memory mod catalog behind a ModLauncherOps table, for the Mods pages' unit tests: packages
// with versions and options, features with resources and findings, and refusals on demand.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modrt/launcher_ops.h"

namespace fake_mods {

struct Feature {
  std::string package{}, id{}, name{}, group{}, author{}, issue{};
  int channel = 0;
  bool developer = false, enabled = false, refuse = false;
  std::vector<TamselLauncherCModResource> resources{};
  std::vector<TamselLauncherCModOption> options{};
};

struct Package {
  std::string id{}, name{}, author{}, description{}, license{}, source_name{}, source_url{};
  std::vector<std::string> versions = {"1.0.0"};
  int selected = 0;
  bool enabled = false, removable = true;
  std::vector<TamselLauncherCModAuthorLink> links{};
  std::vector<TamselLauncherCModOption> options{};
};

struct Catalog {
  std::vector<Package> packages;
  std::vector<Feature> features;
  std::string error;                  // the last error text
  std::vector<std::string> calls;     // every change, as "op args"
  int commit_result = 1;
  std::vector<std::string> picked;    // paths handed to pick_mod_feature_resource_path
  bool refuse_pick = false;
};

inline Catalog& cat() {
  static Catalog c;
  return c;
}

inline void put(char* dst, size_t size, const std::string& s) { std::snprintf(dst, size, "%s", s.c_str()); }

inline Feature* find_feature(const char* package, const char* feature) {
  for (Feature& f : cat().features)
    if (f.package == package && f.id == feature) return &f;
  return nullptr;
}
inline Package* find_package(const char* id) {
  for (Package& p : cat().packages)
    if (p.id == id) return &p;
  return nullptr;
}

inline int package_count(void*) { return (int)cat().packages.size(); }
inline int package_info(void*, int i, TamselLauncherCModPackage* out) {
  if (i < 0 || i >= (int)cat().packages.size()) return 0;
  const Package& p = cat().packages[(size_t)i];
  put(out->id, sizeof out->id, p.id);
  put(out->name, sizeof out->name, p.name);
  put(out->version, sizeof out->version, p.versions[(size_t)p.selected]);
  put(out->author, sizeof out->author, p.author);
  put(out->description, sizeof out->description, p.description);
  put(out->license, sizeof out->license, p.license);
  put(out->source_name, sizeof out->source_name, p.source_name);
  put(out->source_url, sizeof out->source_url, p.source_url);
  for (size_t k = 0; k < p.links.size() && k < 8; ++k) out->author_links[k] = p.links[k];
  out->author_link_count = (int)p.links.size();
  out->enabled = p.enabled;
  out->option_count = (int)p.options.size();
  out->removable = p.removable;
  return 1;
}
inline int package_option(void*, const char* id, int i, TamselLauncherCModOption* out) {
  Package* p = find_package(id);
  if (!p || i < 0 || i >= (int)p->options.size()) return 0;
  *out = p->options[(size_t)i];
  return 1;
}
inline int version_count(void*, const char* id) {
  Package* p = find_package(id);
  return p ? (int)p->versions.size() : 0;
}
inline int version_info(void*, const char* id, int i, TamselLauncherCModVersion* out) {
  Package* p = find_package(id);
  if (!p || i < 0 || i >= (int)p->versions.size()) return 0;
  put(out->version, sizeof out->version, p->versions[(size_t)i]);
  out->selected = i == p->selected;
  return 1;
}
inline int change(const std::string& what, bool ok, const char* error = "refused by the fake") {
  cat().calls.push_back(what);
  cat().error = ok ? "" : error;
  return ok ? 1 : 0;
}
inline int install(void*, const char* path) { return change(std::string("install ") + path, true); }
inline int remove_version(void*, const char* id, const char* version) {
  for (size_t i = 0; i < cat().packages.size(); ++i)
    if (cat().packages[i].id == id) {
      cat().packages.erase(cat().packages.begin() + (long)i);
      return change(std::string("remove ") + id + " " + version, true);
    }
  return change("remove", false);
}
inline int select_version(void*, const char* id, const char* version) {
  return change(std::string("select ") + id + " " + version, true);
}
inline int set_package_option(void*, const char* id, const char* option, const char* value) {
  return change(std::string("set ") + id + " " + option + " " + value, true);
}
inline int enable_package(void*, const char* id, int on) {
  return change(std::string("enable_package ") + id + " " + std::to_string(on), true);
}
inline int commit(void*, const char*) { return change("commit", cat().commit_result == 1, ""); }
inline const char* last_error(void*) { return cat().error.c_str(); }

inline int feature_count(void*) { return (int)cat().features.size(); }
inline int feature_info(void*, int i, TamselLauncherCModFeature* out) {
  if (i < 0 || i >= (int)cat().features.size()) return 0;
  const Feature& f = cat().features[(size_t)i];
  *out = TamselLauncherCModFeature{};
  put(out->id, sizeof out->id, f.id);
  put(out->package_id, sizeof out->package_id, f.package);
  put(out->package_name, sizeof out->package_name, f.package + " pack");
  put(out->version, sizeof out->version, "1.0.0");
  put(out->name, sizeof out->name, f.name);
  put(out->group, sizeof out->group, f.group);
  put(out->author, sizeof out->author, f.author);
  put(out->issue_text, sizeof out->issue_text, f.issue);
  out->enabled = f.enabled;
  out->option_count = (int)f.options.size();
  out->hidden = f.developer;
  out->channel = f.channel;
  return 1;
}
inline int feature_option(void*, const char* p, const char* id, int i, TamselLauncherCModOption* out) {
  Feature* f = find_feature(p, id);
  if (!f || i < 0 || i >= (int)f->options.size()) return 0;
  *out = f->options[(size_t)i];
  return 1;
}
inline int enable_feature(void*, const char* p, const char* id, int on) {
  Feature* f = find_feature(p, id);
  const bool ok = f && !(f->refuse && !on);
  if (ok) f->enabled = on != 0;
  return change(std::string("enable ") + p + "/" + id + " " + std::to_string(on), ok);
}
inline int set_feature_option(void*, const char* p, const char* id, const char* option, const char* value) {
  return change(std::string("set ") + p + "/" + id + " " + option + " " + value, true);
}
inline int resource_count(void*, const char* p, const char* id) {
  Feature* f = find_feature(p, id);
  return f ? (int)f->resources.size() : 0;
}
inline int resource(void*, const char* p, const char* id, int i, TamselLauncherCModResource* out) {
  Feature* f = find_feature(p, id);
  if (!f || i < 0 || i >= (int)f->resources.size()) return 0;
  *out = f->resources[(size_t)i];
  return 1;
}
inline int pick_path(void*, const char* p, const char* id, const char* key, const char* path) {
  cat().picked.push_back(path);
  Feature* f = find_feature(p, id);
  if (!f || cat().refuse_pick) return change("pick", false, "not the right file");
  for (TamselLauncherCModResource& r : f->resources)
    if (std::strcmp(r.id, key) == 0) {
      put(r.path, sizeof r.path, path);
      r.path_valid = path[0] != 0;
    }
  return change(std::string("pick ") + key, true);
}

// The table with every slot the pages use.
inline ModLauncherOps table() {
  ModLauncherOps t{};
  t.mod_api_package_count = package_count;
  t.mod_api_package_info = package_info;
  t.mod_api_package_option = package_option;
  t.mod_api_version_count = version_count;
  t.mod_api_version_info = version_info;
  t.install_mod_package = install;
  t.remove_mod_package_version = remove_version;
  t.enable_mod_package = enable_package;
  t.select_mod_package_version = select_version;
  t.set_mod_package_option = set_package_option;
  t.mod_api_commit = commit;
  t.mod_api_last_error = last_error;
  t.mod_api_feature_count = feature_count;
  t.mod_api_feature_info = feature_info;
  t.mod_api_feature_option = feature_option;
  t.enable_mod_feature = enable_feature;
  t.set_mod_feature_option = set_feature_option;
  t.mod_api_feature_resource_count = resource_count;
  t.mod_api_feature_resource = resource;
  t.pick_mod_feature_resource_path = pick_path;
  return t;
}
// The same without the feature operations: the packages page then shows enable and options.
inline ModLauncherOps package_only_table() {
  ModLauncherOps t = table();
  t.mod_api_feature_count = nullptr;
  t.mod_api_feature_info = nullptr;
  t.mod_api_feature_option = nullptr;
  t.enable_mod_feature = nullptr;
  t.set_mod_feature_option = nullptr;
  return t;
}

inline TamselLauncherCModResource file_resource(const std::string& id, const std::string& label, bool required,
                                                const std::string& format = "file",
                                                const std::string& patterns = "") {
  TamselLauncherCModResource r{};
  put(r.id, sizeof r.id, id);
  put(r.label, sizeof r.label, label);
  put(r.format, sizeof r.format, format);
  put(r.file_patterns, sizeof r.file_patterns, patterns);
  r.required = required;
  return r;
}

inline TamselLauncherCModOption bool_option(const std::string& id, const std::string& value, const std::string& group) {
  TamselLauncherCModOption o{};
  put(o.id, sizeof o.id, id);
  put(o.label, sizeof o.label, id);
  put(o.value, sizeof o.value, value);
  put(o.group, sizeof o.group, group);
  o.type = 0;
  return o;
}

}  // namespace fake_mods
