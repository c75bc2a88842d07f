// The Hashes.ini layout's decode cache: images are read and decoded on a thread of their own,
// shared by reference count and kept within a byte budget, least recently used first out.
#include <new>

#include "hdtex/hashes_pack.h"

namespace {

// A request turned away by a full queue leaves no entry behind, so the same image can be asked for
// again later.
constexpr size_t kMaxQueued = 32;

// Frees ready images, least recently used first, until n more bytes fit. Under the lock.
void evict_for(DecodeCache* c, uint64_t n) {
  // This can return with too little room once no ready image is left, so the caller has to compare
  // used with budget again. With budget 100, used 90 and n 20, it evicts until used is 80 or less.
  while (c->used + n > c->budget) {
    auto victim = c->entries.end();
    for (auto it = c->entries.begin(); it != c->entries.end(); ++it)
      if (it->second.state == 2 && (victim == c->entries.end() || it->second.last_use < victim->second.last_use))
        victim = it;
    if (victim == c->entries.end()) return;
    c->used -= victim->second.bytes;
    // Erasing drops the cache's own reference; pixels still held by a lease live on, although used
    // no longer counts them.
    c->entries.erase(victim);
  }
}

const HashesPackEntry* usable_entry(const HashesPack* pack, uint32_t up, uint32_t pal) {
  auto it = pack->index.find((uint64_t)up << 32 | pal);
  if (it == pack->index.end() || it->second.ambiguous) return nullptr;
  return &it->second;
}

}  // namespace

// Entry states are 0 queued, 1 loading, 2 ready and 3 failed. A failed entry stays in the map, so
// later requests get -1 without reading the file again.
int hd_request_decode(HashesPack* pack, uint32_t upload_hash, uint32_t palette_hash) {
  if (!pack) return -1;
  const HashesPackEntry* e = usable_entry(pack, upload_hash, palette_hash);
  if (!e) return -1;
  DecodeCache* c = &pack->decode;
  std::lock_guard<std::mutex> g(c->lock);
  auto it = c->entries.find(e->key);
  if (it != c->entries.end()) {
    switch (it->second.state) {
      case 2:
        it->second.last_use = ++c->use_tick;
        return 1;
      case 3:
        return -1;
      default:
        return 0;
    }
  }
  if (c->budget == 0 || c->queue.size() >= kMaxQueued) return -1;
  try {
    c->entries.emplace(e->key, DecodeEntry{e->key, 0, e->file, nullptr, 0, 0});
    c->queue.push_back(e->key);
    if (!c->started) {
      c->thread = std::thread(hd_decode_thread, c);
      c->started = true;
    }
  } catch (...) {
    // The lock has been held since the insert, so the key is at the back only if this call pushed
    // it. Without this undo the entry would stay queued and answer 0 with nobody to decode it.
    c->entries.erase(e->key);
    if (!c->queue.empty() && c->queue.back() == e->key) c->queue.pop_back();
    return -1;
  }
  c->wake.notify_one();
  return 0;
}

void hd_decode_thread(DecodeCache* c) {
  for (;;) {
    std::unique_lock<std::mutex> g(c->lock);
    c->wake.wait(g, [c] { return c->stop || !c->queue.empty(); });
    // Stop is tested before the queue is used, so shutdown abandons decodes that have not begun.
    if (c->stop) return;
    const uint64_t key = c->queue.front();
    c->queue.pop_front();
    auto it = c->entries.find(key);
    if (it == c->entries.end()) continue;
    it->second.state = 1;
    // Path and budget are copied because the lock is open during the slow read and decode, when
    // other calls may change the cache.
    const std::string path = it->second.image_path;
    const uint64_t budget = c->budget;
    g.unlock();

    // The header is read before anything is allocated for the pixels: a small file that claims
    // a huge picture is refused here, not by running out of memory.
    std::shared_ptr<DecodedImage> img;
    std::vector<uint8_t> data;
    if (hd_read_image_file(path, &data) && hd_png_chunks_fit(path, data)) {
      int w = 0, h = 0;
      std::vector<uint8_t> rgba;
      if (hd_decode_any_rgba(data.data(), data.size(), budget, &rgba, &w, &h)) {
        img = std::make_shared<DecodedImage>();
        img->rgba = std::move(rgba);
        img->width = w;
        img->height = h;
      }
    }

    g.lock();
    it = c->entries.find(key);
    if (it == c->entries.end()) continue;
    const uint64_t bytes = img ? img->rgba.size() : 0;
    // The budget is read afresh, since hd_decode_set_budget may have lowered it during the decode.
    // An image larger than the whole budget fails before eviction, which would otherwise empty the
    // cache for nothing.
    if (!img || bytes > c->budget) {
      it->second.state = 3;
      continue;
    }
    evict_for(c, bytes);
    it = c->entries.find(key);  // eviction only removes ready entries, never this loading one
    if (c->used + bytes > c->budget) {
      it->second.state = 3;
      continue;
    }
    it->second.image = std::move(img);
    it->second.bytes = bytes;
    it->second.last_use = ++c->use_tick;
    it->second.state = 2;
    c->used += bytes;
  }
}

// Nothing is queued here: 0 covers a pending image as well as one evicted or never requested, and
// hd_request_decode has to be called to get it loaded.
int hd_decode_get(HashesPack* pack, uint32_t upload_hash, uint32_t palette_hash, ImageLease* lease) {
  if (!lease) return -1;
  *lease = ImageLease{};
  if (!pack) return -1;
  DecodeCache* c = &pack->decode;
  std::lock_guard<std::mutex> g(c->lock);
  auto it = c->entries.find((uint64_t)upload_hash << 32 | palette_hash);
  if (it == c->entries.end()) return 0;
  if (it->second.state == 3) return -1;
  if (it->second.state != 2 || !it->second.image) return 0;
  const std::shared_ptr<DecodedImage>& img = it->second.image;
  try {
    // This reference keeps the raw pixels pointer valid after the entry is evicted, until the
    // lease is released.
    lease->owner = img;
  } catch (...) {
    return -1;
  }
  lease->pixels = img->rgba.data();
  lease->width = (uint32_t)img->width;
  lease->height = (uint32_t)img->height;
  lease->stride = lease->width * 4;
  it->second.last_use = ++c->use_tick;
  return 1;
}

// Needs neither the pack nor its lock, and a second call on the same lease changes nothing.
void hd_decode_release(ImageLease* lease) {
  if (lease) *lease = ImageLease{};
}

void hd_decode_set_budget(HashesPack* pack, uint64_t bytes) {
  if (!pack) return;
  std::lock_guard<std::mutex> g(pack->decode.lock);
  pack->decode.budget = bytes;
  // With n 0 this only trims down to the new budget. A budget of 0 drops the ready images and
  // makes hd_request_decode refuse new ones.
  evict_for(&pack->decode, 0);
}
