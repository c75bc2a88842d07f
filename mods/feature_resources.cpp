// Feature resources: path choice and verified donor media.
#include "mods/feature_resources.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "cdrom/disc_image.h"
#include "mods/package_files.h"

namespace CorvaelV4 {

namespace fs = std::filesystem;

namespace {

// Finds the file or folder behind a feature resource and loads donor media that must match a
// declared size and SHA-256. resolve_feature_resource_path settles shared sources first and leaves
// the rest to feature_resource_path_in, which tries the user's choice, the packaged default and
// the caller's fallback. load_verified_resource puts a cache in front of load_donor_media, which
// reads a disc or a plain file and compares the digest before it hands out the buffer. Loading
// failures come back as false with a text; read_donor_user_sector throws instead, and
// read_donor_disc catches that.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool is_folder_format(const std::string& format) { return format == "directory" || format == "folder"; }

// The packaged default of a resource when it exists as the declared kind and its real place is
// inside the package folder; empty otherwise.
fs::path packaged_default(const ModPackage& p, const ModResource& r) {
  const fs::path candidate = p.directory / r.default_path;
  std::error_code ec;
  const fs::file_status st = fs::status(candidate, ec);
  if (ec) return {};
  if (is_folder_format(r.format) ? !fs::is_directory(st) : !fs::is_regular_file(st)) return {};
  // Both paths are made canonical so that a symbolic link inside the package that leads elsewhere
  // is judged by its real place.
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return {};
  const fs::path base = fs::canonical(p.directory, ec);
  if (ec) return {};
  const fs::path rel = real.lexically_relative(base);
  // With base /mods/a and real path /mods/b/x the relative path is ../b/x, which is refused.
  if (rel.empty() || rel.has_root_directory() || *rel.begin() == "..") return {};
  return candidate;
}

}  // namespace

bool set_generated_resource_default(ModPackageManager& m, const std::string& package, const std::string& feature,
                                    const std::string& resource, const fs::path& relative, std::string* error) {
  const ModPackage* p = m.find_selected_package(package);
  const ModResource* r = p ? find_resource(*p, feature, resource) : nullptr;
  if (!r || !r->shared_source.empty() || relative.empty() || relative.has_root_directory() || relative.has_root_name())
    return fail(error, "invalid generated resource default");
  // Refuses a dot component even where the path would end up inside the root, such as a/../b.
  for (const fs::path& part : relative) {
    if (part.empty() || part == "." || part == "..")
      return fail(error, "generated resource default must stay relative to mods root");
  }
  // A trailing '/' gives an empty last component.
  if (!relative.empty() && relative.native().back() == '/')
    return fail(error, "generated resource default must stay relative to mods root");
  std::error_code ec;
  // Stored as an absolute path, so a later change of the working directory does not move it. The
  // file need not exist yet; a second call for the same resource replaces the first path.
  const fs::path absolute = fs::absolute(m.root / relative, ec);
  if (ec) return fail(error, ec.message());
  m.generated_resource_defaults[{package, feature, resource}] = absolute;
  return true;
}

fs::path find_generated_resource_default(const ModPackageManager& m, const std::string& package,
                                         const std::string& feature, const std::string& resource) {
  const auto it = m.generated_resource_defaults.find({package, feature, resource});
  return it == m.generated_resource_defaults.end() ? fs::path() : it->second;
}

fs::path feature_resource_path_in(const ModPackage& p, const ModSelection& entry, const std::string& feature,
                                  const std::string& resource, const fs::path& fallback) {
  const ModFeature* f = find_feature(p, feature);
  // A legacy feature has no resource paths, so even a stored choice is ignored for it.
  if (!f || f->legacy) return {};
  const auto fs_it = entry.features.find(feature);
  if (fs_it != entry.features.end()) {
    const auto chosen = fs_it->second.resources.find(resource);
    // An empty chosen path counts as no choice. A non-empty one is returned without a check that
    // it exists.
    if (chosen != fs_it->second.resources.end() && !chosen->second.empty()) return chosen->second;
  }
  const ModResource* r = find_resource(p, feature, resource);
  // A declared packaged default ends the search: when it is missing or of the wrong kind the
  // result is empty and `fallback` is not tried.
  if (r && !r->default_path.empty() && !p.directory.empty()) return packaged_default(p, *r);
  return fallback;
}

fs::path resolve_feature_resource_path(const ModPackageManager& m, const std::string& package,
                                       const std::string& feature, const std::string& resource) {
  const ModPackage* p = m.find_selected_package(package);
  if (!p) return {};
  const ModResource* r = find_resource(*p, feature, resource);
  if (r && !r->shared_source.empty()) {
    const auto bound = m.source_bindings.find(r->shared_source);
    // A binding wins over every package's own choice and is returned as it is, even when empty.
    if (bound != m.source_bindings.end()) return bound->second;
    // Without a binding, the first selected package that has a selection entry and a path for the
    // same source supplies it. The asking package takes part in this loop like the others.
    for (const auto& [id, versions] : m.catalog) {
      const ModPackage* other = m.find_selected_package(id);
      const auto entry = m.selection.find(id);
      if (!other || entry == m.selection.end()) continue;
      for (const ModResource& x : other->resources) {
        if (x.shared_source != r->shared_source) continue;
        const fs::path found = feature_resource_path_in(*other, entry->second, x.feature, x.id,
                                                        find_generated_resource_default(m, id, x.feature, x.id));
        if (!found.empty()) return found;
      }
    }
    return {};
  }
  const auto entry = m.selection.find(package);
  static const ModSelection kEmpty;
  return feature_resource_path_in(*p, entry == m.selection.end() ? kEmpty : entry->second, feature, resource,
                                  find_generated_resource_default(m, package, feature, resource));
}

bool load_verified_resource(ModVerifiedResourceCache& cache, const ModPackage& p, const ModSelection& entry,
                            const ModResource& r, ModResourceBuffer& out, std::string* error) {
  // The key holds no package id, so one cache must serve one package with one selection. A hit is
  // returned without looking at the path or digest again.
  const auto key = std::make_pair(r.feature, r.id);
  const auto hit = cache.find(key);
  if (hit != cache.end()) {
    out = hit->second;
    return true;
  }
  const fs::path path = feature_resource_path_in(p, entry, r.feature, r.id, {});
  // A negative size becomes 0, which load_donor_media refuses.
  const uint64_t size = r.size < 0 ? 0 : static_cast<uint64_t>(r.size);
  if (!load_donor_media(path, r.format, size, r.sha256, out, error)) return false;
  cache.emplace(key, out);
  return true;
}

void read_donor_user_sector(DiscImage* image, uint32_t lba, uint8_t* out2048) {
  uint8_t raw[2352];
  if (disc_image_read_raw(image, lba, raw)) {
    // Byte 15 of a raw sector is its mode. Mode 1 user data follows the 16 bytes of sync and
    // header; Mode 2 data follows 8 more bytes of subheader.
    if (raw[15] == 1) {
      std::memcpy(out2048, raw + 16, 2048);
    } else if (raw[15] == 2) {
      std::memcpy(out2048, raw + 24, 2048);
    } else {
      throw std::runtime_error("donor volume contains a non-data sector");
    }
    return;
  }
  if (!disc_image_read_user(image, lba, out2048)) throw std::runtime_error("cannot read donor volume sector");
}

namespace {

// The user bytes of the data track, checked against its ISO9660 volume and the expected size.
bool read_donor_disc(const fs::path& path, uint64_t expected, std::vector<uint8_t>& data, std::string* error) {
  DiscImage image;
  disc_image_init(&image);
  if (!disc_image_open(&image, path.string())) {
    // Closer does not exist yet, so this exit destroys the image itself; the later exits, thrown
    // ones included, leave that to closer.
    disc_image_destroy(&image);
    return fail(error, "cannot open donor disc");
  }
  struct Closer {
    DiscImage* img;
    ~Closer() { disc_image_destroy(img); }
  } closer{&image};
  try {
    uint8_t pvd[2048];
    read_donor_user_sector(&image, 16, pvd);
    // Sector 16 must hold a primary volume descriptor, type 1 and version 1. Bytes 128 to 131
    // store the block size in both byte orders: 00 08 and 08 00 are each 2048.
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0 || pvd[6] != 1 || pvd[128] != 0x00 ||
        pvd[129] != 0x08 || pvd[130] != 0x08 || pvd[131] != 0x00)
      return fail(error, "donor disc is not a 2048-byte ISO9660 volume");
    const int tracks = disc_image_track_count(&image);
    // With a second track the data ends where that track's pregap starts, so the pregap is not
    // counted as donor data.
    const uint64_t length =
        tracks < 2 ? disc_image_leadout(&image) : disc_image_track_pregap_start(&image, 2);
    const uint32_t le = pvd[80] | pvd[81] << 8 | pvd[82] << 16 | static_cast<uint32_t>(pvd[83]) << 24;
    const uint32_t be = pvd[87] | pvd[86] << 8 | pvd[85] << 16 | static_cast<uint32_t>(pvd[84]) << 24;
    // The volume size is stored in both byte orders, which must agree, and may exceed the track
    // but not fall short of it. Sector 16 has to exist, hence at least 17 sectors. A track of 1000
    // sectors needs an expected size of 2048000.
    if (disc_image_track_audio(&image, 1) || disc_image_track_start(&image, 1) != 0 || le != be || le < length ||
        length < 17 || expected != length * 2048)
      return fail(error, "donor data-track size does not match");
    data.resize(expected);
    for (uint32_t lba = 0; lba < length; ++lba) read_donor_user_sector(&image, lba, data.data() + lba * 2048ull);
  } catch (const std::exception& e) {
    return fail(error, e.what());
  }
  return true;
}

bool read_donor_file(const fs::path& path, uint64_t expected, std::vector<uint8_t>& data, std::string* error) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(error, ec.message());
  // Compared before the buffer is sized, so a wrong file costs no allocation.
  if (size != expected) return fail(error, "donor file size does not match");
  std::ifstream in(path, std::ios::binary);
  data.resize(expected);
  // The peek after the read catches a file that has grown since its size was taken.
  if (!in || !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(expected)) ||
      in.peek() != std::char_traits<char>::eof())
    return fail(error, "cannot read complete donor file");
  return true;
}

}  // namespace

bool load_donor_media(const fs::path& path, const std::string& format, uint64_t expected_size,
                      const std::string& expected_sha256, ModResourceBuffer& out, std::string* error) {
  // Cleared first, so `out` is null after any failure.
  out.reset();
  if (error) error->clear();
  if (expected_size < 1 || expected_size > kDonorMediaLimit || !is_sha256_hex(expected_sha256))
    return fail(error, "invalid donor size or SHA-256");
  auto data = std::make_shared<std::vector<uint8_t>>();
  if (format == "psx-disc") {
    if (!read_donor_disc(path, expected_size, *data, error)) return false;
  } else if (format == "file") {
    if (!read_donor_file(path, expected_size, *data, error)) return false;
  } else {
    return fail(error, "unsupported donor media format");
  }
  if (sha256_hex(data->data(), data->size()) != expected_sha256) return fail(error, "donor SHA-256 does not match");
  // The buffer becomes read-only here, and the local pointer that could still write to it is given
  // up.
  out = std::move(data);
  return true;
}

}  // namespace CorvaelV4
