// Writes the seeds of fuzz_stored_config into a corpus folder:
//   make_stored_config_seeds <corpus>
// Stored configurations as the packer writes them, each less its CRC-32
// (which the target appends), from no field to all of them. Generated, so
// that they follow the format and the repository holds no binary files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/packer/branding.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_stored_config_seeds <corpus>\n");
    return 2;
  }
  std::filesystem::path const corpus = argv[1];
  std::filesystem::create_directories(corpus);
  using Fields = std::vector<std::pair<int, std::u16string>>;
  std::vector<std::pair<std::string, Fields>> const seeds = {
      {"none", {}},
      {"target", {{config_format::target_field, u"{CACHE_DIR}\\Acme\\Rocket\\{VERSION}"}}},
      {"names", {{config_format::company_field, u"Acme"}, {config_format::product_field, u"Rocket"}}},
      {"version", {{config_format::version_field, u"2.0.1.0"}}},
      {"options", {{config_format::options_field, u"error-box check-content"}}},
      {"all",
       {{config_format::target_field, u"{HOME}\\.{COMPANY}\\{PRODUCT}\\{PID}-{TIME}"},
        {config_format::company_field, u"Ünïcødé"},
        {config_format::product_field, u"Rocket"},
        {config_format::version_field, u"65535.0.12.7"},
        {config_format::options_field, u"check-content"}}},
  };
  for (const auto &[name, fields] : seeds) {
    packer::StoredConfig config;
    for (const auto &[field, value] : fields) config.fields[static_cast<std::size_t>(field)] = value;
    pe::Bytes const bytes = packer::config_resource(config);
    std::ofstream(corpus / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size() - 4));
  }
  return 0;
}
