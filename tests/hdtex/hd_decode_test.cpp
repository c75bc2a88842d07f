// Decoding replacement images: the Hashes.ini decode thread and cache, the strict image front
// and the config.yaml worker, on images written by the test.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <stb_image.h>

#include "hd_images.h"
#include "hdtex/png_chunks.h"
#include "hdtex/hashes_pack.h"
#include "hdtex/texture_image.h"
#include "hdtex/yaml_pack.h"
#include "support/test_support.h"

namespace {

// Polls until f() gives something other than 0, for at most five seconds.
template <typename F>
int settle(F f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int r = f();
  while (r == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r = f();
  }
  return r;
}

struct HashesDecode : testing::Test {
  corvael_test::TempDir dir;
  HashesPack* pack = nullptr;
  void TearDown() override { hd_destroy_hashes_pack(pack); }
  void load() {
    char err[128];
    ASSERT_EQ(hd_load_hashes_pack(dir.path().c_str(), &pack, err, sizeof err), 1) << err;
  }
};

TEST_F(HashesDecode, RequestThenLease) {
  hdtest::put(dir.file("1-2.png"), hdtest::png(8, 4));
  hdtest::put(dir.file("3-0.png"), {'n', 'o', 't', ' ', 'p', 'n', 'g'});
  load();
  EXPECT_EQ(hd_request_decode(pack, 1, 2), 0);
  EXPECT_EQ(settle([&] { return hd_request_decode(pack, 1, 2); }), 1);
  ImageLease lease;
  ASSERT_EQ(hd_decode_get(pack, 1, 2, &lease), 1);
  EXPECT_EQ(lease.width, 8u);
  EXPECT_EQ(lease.height, 4u);
  EXPECT_EQ(lease.stride, 32u);
  EXPECT_EQ(lease.pixels[0], 0xFF);
  EXPECT_EQ(lease.pixels[1], 0x33);
  hd_decode_release(&lease);
  EXPECT_EQ(lease.pixels, nullptr);

  EXPECT_EQ(settle([&] { return hd_request_decode(pack, 3, 0); }), -1);  // undecodable: failed for good
  EXPECT_EQ(hd_decode_get(pack, 3, 0, &lease), -1);
  EXPECT_EQ(hd_request_decode(pack, 9, 9), -1);  // no entry
  EXPECT_EQ(hd_decode_get(pack, 9, 9, &lease), 0);
  EXPECT_EQ(hd_decode_get(pack, 1, 2, nullptr), -1);
}

TEST_F(HashesDecode, QueueBoundBudgetAndLeasesOutliveEviction) {
  for (int i = 0; i < 40; ++i) hdtest::put(dir.file(std::to_string(i) + "-0.png"), hdtest::png(16, 16));
  load();
  // Hold the decode thread on the lock so that nothing leaves the queue while it fills.
  {
    std::lock_guard<std::mutex> g(pack->decode.lock);
    pack->decode.started = true;  // the thread is not started while the queue fills
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(hd_request_decode(pack, (uint32_t)std::stoul(std::to_string(i), nullptr, 16), 0), 0) << i;
  EXPECT_EQ(hd_request_decode(pack, 0x32, 0), -1);  // the 33rd key
  EXPECT_EQ(pack->decode.entries.count(0x32ull << 32), 0u);
  // Start the thread by hand now.
  pack->decode.thread = std::thread(hd_decode_thread, &pack->decode);
  pack->decode.wake.notify_one();
  EXPECT_EQ(settle([&] { return hd_request_decode(pack, 0x31, 0) == 0 ? 0 : 1; }), 1);

  // The queue is first in, first out: with the last key ready every key is.
  EXPECT_EQ(pack->decode.used, 32u * 1024);

  // Room for one 16 x 16 image: the most recently used stays; decoding another evicts it, and a
  // lease taken on it keeps its pixels.
  ImageLease lease;
  ASSERT_EQ(hd_decode_get(pack, 0x31, 0, &lease), 1);
  hd_decode_set_budget(pack, 1024);
  EXPECT_EQ(pack->decode.used, 1024u);
  EXPECT_EQ(pack->decode.entries.count(0x31ull << 32), 1u);
  EXPECT_EQ(hd_request_decode(pack, 0x32, 0), 0);
  EXPECT_EQ(settle([&] { return hd_request_decode(pack, 0x32, 0); }), 1);
  EXPECT_EQ(pack->decode.entries.count(0x31ull << 32), 0u);
  EXPECT_EQ(lease.pixels[0], 0xFF);
  EXPECT_EQ(lease.pixels[1023], 0x99);
  hd_decode_release(&lease);

  hd_decode_set_budget(pack, 0);
  EXPECT_EQ(pack->decode.used, 0u);
  EXPECT_EQ(hd_request_decode(pack, 0x39, 0), -1);  // budget 0 refuses every new request
}

TEST(ImageFront, ProbeAndDecodeRefusals) {
  TextureImageInfo info;
  std::string msg;
  struct {
    std::vector<uint8_t> bytes;
    uint64_t budget;
    int result;
    const char* message;
  } cases[] = {
      {{}, 64ull << 20, 0, "texture image is empty"},
      {hdtest::png_header_only(8193, 1), 64ull << 20, 0, "texture image dimensions exceed 8192 pixels per side"},
      {hdtest::png_header_only(4096, 4097), 64ull << 20, 0, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
      {hdtest::png_header_only(4096, 4096), 64ull << 20, 1, ""},
      {hdtest::png_header_only(4096, 4096), 128ull << 20, 1, ""},
      {hdtest::png_header_only(9000, 9000), 1ull << 30, 0, "texture image dimensions exceed 8192 pixels per side"},
      {{0xFF, 0xD8, 0, 0, 0, 0, 0}, 64ull << 20, 0, "malformed JPEG texture image header"},
      {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, 64ull << 20, 0, "malformed WebP texture image header"},
      {{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, 64ull << 20, 0, "texture image must be PNG, JPEG, or WebP"},
      {hdtest::png(16, 16), 1000, 0, "texture image exceeds decoded RGBA budget (maximum 64 MiB)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_texture_image(c.bytes.data(), c.bytes.size(), c.budget, &info, &msg), c.result) << c.message;
    EXPECT_EQ(msg, c.message);
  }
  Image img;
  EXPECT_EQ(decode_texture_image(cases[9].bytes.data(), cases[9].bytes.size(), 1000, &img, &msg), 0);
  EXPECT_EQ(img.width, 0u);
  EXPECT_TRUE(img.rgba.empty());
  EXPECT_EQ(decode_texture_image(cases[3].bytes.data(), cases[3].bytes.size(), 64ull << 20, &img, &msg), 0);
  EXPECT_EQ(msg, "malformed PNG/JPEG texture image payload");
}

// A PNG of a hundred bytes whose chunk claims 2 GiB: the decoder would reserve the claimed length
// before finding the bytes missing, so every decode path walks the chunks first and never asks it.
// Sound files (one that ends right after IEND's length and type among them) and other formats
// pass the walk untouched.
TEST(ImageFront, ChunksLongerThanTheFileAreRefusedBeforeTheDecoder) {
  const auto claims = hdtest::png_chunk_claims();
  ASSERT_GE(claims.size(), 5u);
  const std::map<std::string, std::string> faults = {
      {"repro-idat-claims-2-gib.png", "its IDAT chunk claims 2147483392 bytes where 60 are left"},
      {"repro-second-idat-claims-1-gib.png", "its IDAT chunk claims 1073741824 bytes where 16 are left"},
      {"repro-text-claims-1-gib.png", "its zTXt chunk claims 1073741824 bytes where 16 are left"},
      {"repro-length-over-2-gib.png", "its IDAT chunk claims 2147483664 bytes where 16 are left"},
      {"repro-no-iend.png", "it ends without its IEND chunk"},
  };
  corvael_test::TempDir dir;
  for (const auto& [name, bytes] : claims) {
    EXPECT_EQ(png_chunk_fault(bytes.data(), bytes.size()), faults.at(name)) << name;
    // The decoder is not asked: its last failure stays the one its header read leaves (a decode
    // would leave its own, "outofdata" after reserving the claimed length).
    int w = 0, h = 0, comp = 0;
    ASSERT_EQ(stbi_info_from_memory(bytes.data(), int(bytes.size()), &w, &h, &comp), 1) << name;
    const std::string before = stbi_failure_reason();
    Image img;
    std::string msg;
    EXPECT_EQ(decode_texture_image(bytes.data(), bytes.size(), 64ull << 20, &img, &msg), 0) << name;
    EXPECT_EQ(msg, "malformed PNG/JPEG texture image payload") << name;
    std::vector<uint8_t> rgba;
    EXPECT_FALSE(hd_decode_any_rgba(bytes.data(), bytes.size(), 64ull << 20, &rgba, &w, &h)) << name;
    EXPECT_EQ(stbi_failure_reason(), before) << name;
    // The pack's decode names the file.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(hd_png_chunks_fit(dir.file(name), bytes));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "corvael: texture pack: " + dir.file(name) + " refused: " + faults.at(name) + "\n");
  }
  std::vector<uint8_t> good = hdtest::png(4, 3);
  EXPECT_EQ(png_chunk_fault(good.data(), good.size()), "");
  good.resize(good.size() - 4);  // IEND without its checksum: decoders stop at its type
  EXPECT_EQ(png_chunk_fault(good.data(), good.size()), "");
  Image img;
  std::string msg;
  EXPECT_EQ(decode_texture_image(good.data(), good.size(), 64ull << 20, &img, &msg), 1) << msg;
  good.resize(good.size() - 1);
  EXPECT_EQ(png_chunk_fault(good.data(), good.size()), "it ends inside a chunk header at byte " +
                                                           std::to_string(good.size() - 7));
  const std::vector<uint8_t> webp = hdtest::webp(2, 2);
  EXPECT_EQ(png_chunk_fault(webp.data(), webp.size()), "");
  EXPECT_EQ(png_chunk_fault(nullptr, 0), "");
}

TEST(ImageFront, DecodesPngAndWebp) {
  Image img;
  std::string msg;
  const std::vector<uint8_t> p = hdtest::png(5, 3, 0x11223344u);
  ASSERT_EQ(decode_texture_image(p.data(), p.size(), 64ull << 20, &img, &msg), 1) << msg;
  EXPECT_EQ(img.width, 5u);
  EXPECT_EQ(img.height, 3u);
  ASSERT_EQ(img.rgba.size(), 60u);
  EXPECT_EQ(img.rgba[0], 0x11);
  EXPECT_EQ(img.rgba[3], 0x44);
  const std::vector<uint8_t> w = hdtest::webp(7, 2);
  TextureImageInfo info;
  ASSERT_EQ(probe_texture_image(w.data(), w.size(), 64ull << 20, &info, &msg), 1) << msg;
  EXPECT_EQ(info.format, 2u);
  ASSERT_EQ(decode_texture_image(w.data(), w.size(), 64ull << 20, &img, &msg), 1) << msg;
  EXPECT_EQ(img.rgba.size(), 7u * 2 * 4);
  EXPECT_EQ(img.rgba[1], 0x80);
}

// A tiny file that claims a huge picture must be refused from its header: with the address
// space limited to 256 MiB both decode paths answer "no" instead of running out of memory.
TEST(ImageFront, DecompressionBombIsRefusedBeforeAllocating) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with the sanitizers' shadow memory";
#endif
  const std::vector<uint8_t> bomb = hdtest::png_header_only(100000, 100000);
  ASSERT_LT(bomb.size(), 100u);
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit lim{256ull << 20, 256ull << 20};
    setrlimit(RLIMIT_AS, &lim);
    Image img;
    std::string msg;
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    const int a = decode_texture_image(bomb.data(), bomb.size(), 64ull << 20, &img, &msg);
    const bool b = hd_decode_any_rgba(bomb.data(), bomb.size(), 64ull << 20, &rgba, &w, &h);
    _exit(a == 0 && !b && !msg.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(YamlWorker, RequestsAndStates) {
  corvael_test::TempDir dir;
  const std::string name = "texupload-C16-0000000000000001-16x16-0-0-16x16";
  hdtest::put(dir.file("replacements/" + name + ".png"), hdtest::png(16, 16));
  hdtest::put(dir.file("replacements/texupload-C16-0000000000000002-16x16-0-0-16x16.png"), {1, 2, 3});
  hdtest::put(dir.file("replacements/a/texupload-C16-0000000000000003-16x16-0-0-16x16.png"), hdtest::png(2, 2));
  hdtest::put(dir.file("replacements/b/texupload-C16-0000000000000003-16x16-0-0-16x16.PNG"), hdtest::png(2, 2));
  ConfigYamlPack* pack = nullptr;
  char err[128];
  ASSERT_EQ(hd_load_yaml_pack(dir.path().c_str(), &pack, err, sizeof err), 1) << err;
  ASSERT_EQ(pack->entries.size(), 3u);
  const uint64_t good = pack->names.at(name) + 1;
  const uint64_t bad = pack->names.at("texupload-C16-0000000000000002-16x16-0-0-16x16") + 1;
  const uint64_t twice = pack->names.at("texupload-C16-0000000000000003-16x16-0-0-16x16") + 1;
  EXPECT_EQ(pack->ambiguous_count, 1u);
  EXPECT_EQ(hd_request_worker_job(pack, 0), -1);
  EXPECT_EQ(hd_request_worker_job(pack, 4), -1);
  EXPECT_EQ(hd_request_worker_job(pack, twice), -1);
  EXPECT_TRUE(pack->worker.cache.empty());
  EXPECT_EQ(hd_request_worker_job(pack, good), 0);
  EXPECT_EQ(settle([&] { return hd_request_worker_job(pack, good); }), 1);
  EXPECT_EQ(settle([&] { return hd_request_worker_job(pack, bad); }), -1);
  ImageLease lease;
  ASSERT_EQ(hd_worker_image_get(pack, good, &lease), 1);
  EXPECT_EQ(lease.width, 16u);
  ImageLease none;
  EXPECT_EQ(hd_worker_image_get(pack, bad, &none), -1);
  EXPECT_EQ(pack->worker.decoded_count, 1u);
  hd_yaml_pack_destroy(pack);
  // The lease keeps its pixels after the pack is gone.
  EXPECT_EQ(lease.width, 16u);
  hd_decode_release(&lease);

  ASSERT_EQ(hd_load_yaml_pack(dir.path().c_str(), &pack, err, sizeof err), 1) << err;
  pack->worker.budget = 0;
  EXPECT_EQ(hd_request_worker_job(pack, good), -1);
  hd_yaml_pack_destroy(pack);
}

}  // namespace
