#pragma once
// Which file or folder a feature resource stands for (a shared source's binding, the user's
// choice, the file the package ships, or a default the host generated), and loading a verified
// donor medium (a resource with an expected size and SHA-256) into a shared read-only buffer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mods/package.h"

struct DiscImage;

namespace CorvaelV4 {

using ModResourceBuffer = std::shared_ptr<const std::vector<uint8_t>>;
// (feature id, resource id) -> the buffer loaded for it.
using ModVerifiedResourceCache = std::map<std::pair<std::string, std::string>, ModResourceBuffer>;

// The largest donor medium: 512 MiB.
inline constexpr uint64_t kDonorMediaLimit = 536870912;

bool set_generated_resource_default(ModPackageManager& manager, const std::string& package,
                                    const std::string& feature, const std::string& resource,
                                    const std::filesystem::path& relative, std::string* error);
std::filesystem::path find_generated_resource_default(const ModPackageManager& manager, const std::string& package,
                                                      const std::string& feature, const std::string& resource);
// The chosen path, else the packaged default (which must stay inside the package folder), else
// `fallback`. Empty when nothing usable is there.
std::filesystem::path feature_resource_path_in(const ModPackage& package, const ModSelection& entry,
                                               const std::string& feature, const std::string& resource,
                                               const std::filesystem::path& fallback);
std::filesystem::path resolve_feature_resource_path(const ModPackageManager& manager, const std::string& package,
                                                    const std::string& feature, const std::string& resource);
bool load_verified_resource(ModVerifiedResourceCache& cache, const ModPackage& package, const ModSelection& entry,
                            const ModResource& resource, ModResourceBuffer& out, std::string* error);
// Formats "psx-disc" (the data track's user bytes) and "file" (the whole file).
bool load_donor_media(const std::filesystem::path& path, const std::string& format, uint64_t expected_size,
                      const std::string& expected_sha256, ModResourceBuffer& out, std::string* error);
// The 2048 user bytes of one data sector; throws std::runtime_error with the reason.
void read_donor_user_sector(DiscImage* image, uint32_t lba, uint8_t* out2048);

}  // namespace CorvaelV4
