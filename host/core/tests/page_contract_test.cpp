// The names the host and the pages must spell alike, held against the pages' own sources:
// a rename on one side alone fails here rather than as a provider request that goes nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "provider_forward.hpp"

namespace fs = std::filesystem;

namespace {

// The TypeScript files under pages/src whose text holds `literal` in quotes.
std::vector<fs::path> pagesQuoting(std::string_view literal) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(MARLUNE_PAGES_SOURCE_DIR)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".ts" && path.extension() != ".vue")) {
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    for (const char quote : {'\'', '"', '`'}) {
      const std::string quoted = quote + std::string(literal) + quote;
      if (all.find(quoted) != std::string::npos) {
        found.push_back(path);
        break;
      }
    }
  }
  return found;
}

}  // namespace

TEST(PageContract, PagesUseTheHostsProviderPathAndNoBodyHeader) {
  ASSERT_TRUE(fs::is_directory(MARLUNE_PAGES_SOURCE_DIR)) << MARLUNE_PAGES_SOURCE_DIR;
  for (const std::string_view name : {marlune::kProviderPath, marlune::kNoBodyHeader}) {
    EXPECT_FALSE(pagesQuoting(name).empty())
        << "no page source names \"" << name << "\" as the host does";
  }
  // The finder itself: a name the pages never use is not found.
  EXPECT_TRUE(pagesQuoting("/_provider-not-ours").empty());
}
