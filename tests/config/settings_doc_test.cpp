// The settings reference in docs/settings.md against the reader: every key the settings.toml
// reader looks at is listed under its table's heading.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/user_settings.h"
#include "support/test_support.h"

namespace {

std::string read_doc() {
  std::ifstream in(corvael_test::source_dir() + "/docs/settings.md");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of the section headed "### `[table]`" inside the settings.toml chapter, up to the
// next heading of the same or a higher level.
std::string table_section(const std::string& doc, const std::string& table) {
  const std::string head = "### `[" + table + "]`";
  const size_t at = doc.find(head);
  if (at == std::string::npos) return {};
  size_t end = doc.find("\n#", at + head.size());
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(SettingsReference, ListsEveryKeyTheReaderTakes) {
  const std::string doc = read_doc();
  ASSERT_FALSE(doc.empty()) << "docs/settings.md is missing";
  std::string missing;
  for (const auto& [table, key] : user_settings_keys()) {
    const std::string section = table_section(doc, table);
    if (section.find("`" + key + "`") == std::string::npos) missing += " [" + table + "] " + key + ";";
  }
  EXPECT_TRUE(missing.empty()) << "docs/settings.md lacks these settings.toml keys:" << missing;
}

}  // namespace
