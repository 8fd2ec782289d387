// Configuration file: any file text either reads as not configured or gives servers that,
// written back as the client writes them, read the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/config.h"
#include "fuzz/check.h"

namespace {

namespace config = quorvel::config;

void write_file(const std::string& path, const char* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  FUZZ_CHECK(out.good());
}

// The client reads its file from $XDG_CONFIG_HOME/quorvel; give it a directory of its own.
std::string config_file() {
  static const std::string path = [] {
    char dir[] = "/tmp/quorvel-config-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr);
    setenv("XDG_CONFIG_HOME", dir, 1);
    static const std::string root = dir;
    std::atexit([] { std::filesystem::remove_all(root); });
    FUZZ_CHECK(config::mkdir_p(config::config_dir()).has_value());
    return config::config_path();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = config_file();
  auto parsed =
      config::parse_toml_string(std::string_view(reinterpret_cast<const char*>(data), size));
  write_file(path, reinterpret_cast<const char*>(data), size);
  auto first = config::load_all();
  if (!first) return 0;
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(!first->servers.empty());
  std::string text = config::render(*first);
  write_file(path, text.data(), text.size());
  auto second = config::load_all();
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *first);
  return 0;
}
