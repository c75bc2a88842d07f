// Shallow ISO9660 reader: the root directory and directories directly under it.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cdrom/disc_image.h"

static uint32_t iso_le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static bool iso_name_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
  }
  return true;
}

bool iso9660_parse_dir_record(const uint8_t* rec, IsoDirEntry* out, uint32_t record_bytes) {
  if (!rec || !out || record_bytes == 0) return false;
  const uint32_t len = rec[0];
  // Every byte read below lies inside the record and inside the bytes available: the fixed
  // part is 33 bytes and the identifier starts at byte 33, so a record without room for at
  // least one identifier byte is malformed.
  const uint32_t limit = len < record_bytes ? len : record_bytes;
  if (limit <= 33) return false;
  const uint32_t id_len = rec[32];
  if (id_len == 0) return false;
  out->extent = iso_le32(rec + 2);
  out->length = iso_le32(rec + 10);
  out->directory = (rec[25] & 0x02) != 0;
  if (id_len == 1 && rec[33] == 0x00) {
    out->name = ".";
    return true;
  }
  if (id_len == 1 && rec[33] == 0x01) {
    out->name = "..";
    return true;
  }
  // A malformed identifier length is cut at the record's end (and at the bytes available).
  uint32_t end = 33 + id_len;
  if (end > limit) end = limit;
  out->name.clear();
  for (uint32_t i = 33; i < end && rec[i] != ';'; i++) out->name.push_back((char)rec[i]);
  return true;
}

std::vector<IsoDirEntry> iso9660_list_directory(DiscImage* img, uint32_t extent, uint32_t length,
                                                std::string* error) {
  std::vector<IsoDirEntry> list;
  if (!img || !img->open || extent == 0 || length == 0) return list;
  // The length comes off the disc: bound it before sizing the buffer by it.
  const uint64_t sectors = (length + 2047ull) / 2048;
  const uint32_t leadout = disc_image_leadout(img);
  if (length > kIsoMaxDirectoryBytes || extent >= leadout || sectors > leadout - extent) {
    if (error) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "The disc's ISO9660 directory at LBA %u claims %u bytes, beyond the disc "
                    "(%u sectors) or the %u-byte limit; the image is damaged.",
                    extent, length, leadout, kIsoMaxDirectoryBytes);
      *error = buf;
    }
    return list;
  }
  std::vector<uint8_t> buf((size_t)sectors * 2048, 0);
  for (uint64_t i = 0; i < sectors; i++) {
    if (!disc_image_read_user(img, extent + (uint32_t)i, buf.data() + i * 2048)) {
      if (error) {
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      "The disc's ISO9660 directory at LBA %u cannot be read (sector %u is not a readable "
                      "data sector); the image is damaged.",
                      extent, extent + (uint32_t)i);
        *error = msg;
      }
      return {};
    }
  }
  const size_t size = buf.size();
  auto damaged = [&](const char* what, uint32_t rec_len, size_t at) {
    if (error) {
      char msg[240];
      std::snprintf(msg, sizeof msg, "The disc's ISO9660 directory at LBA %u %s (a %u-byte record at byte %zu); the "
                    "image is damaged.", extent, what, rec_len, at);
      *error = msg;
    }
    return std::vector<IsoDirEntry>{};
  };
  // A directory begins with its own entry ("."); a sector of anything else (0xFF filler, another
  // file's bytes) is not a directory.
  if (buf[0] < 34 || buf[32] != 1 || buf[33] != 0x00)
    return damaged("does not begin with its own \".\" entry", buf[0], 0);
  // The parent's entry ("..") comes right after it: a "." record of another length would have
  // every later record read from the middle of another.
  const size_t parent = buf[0];
  if (parent + 34 > 2048 || buf[parent] < 34 || buf[parent + 32] != 1 || buf[parent + 33] != 0x01)
    return damaged("has a \".\" entry of the wrong length, not followed by the \"..\" entry", buf[0], 0);
  size_t p = 0;
  while (p < size) {
    size_t next;
    const uint32_t rec_len = buf[p];
    if (rec_len != 0) {
      next = p + rec_len;
      // Records never cross a sector, and a record's name lies inside its length.
      if (p % 2048 + rec_len > 2048 || next > size)
        return damaged("holds a record that runs past its sector", rec_len, p);
      if (rec_len > 33 && 33u + buf[p + 32] > rec_len)
        return damaged("holds a record whose name runs past its length", rec_len, p);
      IsoDirEntry e;
      if (!iso9660_parse_dir_record(&buf[p], &e, (uint32_t)(size - p))) {
        if (error) {
          char msg[200];
          std::snprintf(msg, sizeof msg,
                        "The disc's ISO9660 directory at LBA %u holds a malformed %u-byte record "
                        "at byte %zu; the image is damaged.",
                        extent, rec_len, p);
          *error = msg;
        }
        return {};
      }
      if (e.name != "." && e.name != "..") list.push_back(e);
    } else if (p % 2048 != 0) {
      next = (p / 2048 + 1) * 2048;
    } else {
      break;
    }
    if (next >= length) break;
    p = next;
  }
  return list;
}

std::vector<IsoDirEntry> iso9660_list_subdirectory(DiscImage* img, const std::string& name,
                                                   std::string* error) {
  if (!img || !img->open) return {};
  std::vector<IsoDirEntry> root = iso9660_list_directory(img, img->root_lba, img->root_length, error);
  if (name.empty()) return root;
  for (const IsoDirEntry& e : root) {
    if (e.directory && iso_name_equal(e.name, name)) {
      return iso9660_list_directory(img, e.extent, e.length ? e.length : 2048, error);
    }
  }
  return {};
}

bool iso9660_find_entry(DiscImage* img, const std::string& path, IsoDirEntry* out,
                        std::string* error) {
  if (!img || !img->open || !out) return false;
  size_t sep = path.find('/');
  if (sep == std::string::npos) sep = path.find('\\');
  std::string dir, name = path;
  if (sep != std::string::npos) {
    dir = path.substr(0, sep);
    name = path.substr(sep + 1);
  }
  std::vector<IsoDirEntry> list = iso9660_list_subdirectory(img, dir, error);
  if (sep != std::string::npos && !dir.empty() && list.empty()) return false;
  for (const IsoDirEntry& e : list) {
    if (iso_name_equal(e.name, name)) {
      *out = e;
      return true;
    }
  }
  return false;
}

uint32_t iso9660_read_file(DiscImage* img, const std::string& path, uint8_t* buffer,
                           uint32_t max_bytes, std::string* error) {
  if (!buffer) return 0;
  IsoDirEntry e;
  if (!iso9660_find_entry(img, path, &e, error)) return 0;
  const uint32_t n = max_bytes < e.length ? max_bytes : e.length;
  uint32_t done = 0;
  uint8_t sector[2048];
  for (uint32_t i = 0; done < n; i++) {
    if (!img->open) break;
    if (!disc_image_read_user(img, e.extent + i, sector)) {
      // A file named in a good directory and not on the disc: the image is cut short or damaged.
      if (error && error->empty()) {
        const uint32_t leadout = disc_image_leadout(img);
        char msg[240];
        if (e.extent + i >= leadout)
          std::snprintf(msg, sizeof msg,
                        "The disc's file %s lies at LBA %u, past the image's end (%u sectors); the image is damaged.",
                        path.c_str(), e.extent, leadout);
        else
          std::snprintf(msg, sizeof msg,
                        "The disc's file %s cannot be read (sector %u is not a readable data sector); the image is "
                        "damaged.",
                        path.c_str(), e.extent + i);
        *error = msg;
      }
      break;
    }
    uint32_t take = n - done < 2048 ? n - done : 2048;
    std::memcpy(buffer + done, sector, take);
    done += take;
  }
  return done;
}

uint32_t iso9660_file_size(DiscImage* img, const std::string& path) {
  IsoDirEntry e;
  return iso9660_find_entry(img, path, &e) ? e.length : 0;
}
