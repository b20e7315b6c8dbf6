// Writes the generated seeds of the branding targets:
//   make_branding_seeds <icon corpus> <version block corpus>
// Icon files of a bitmap and a PNG image, and version blocks as the packer
// writes them (one string table, and two StringFileInfo blocks). Generated,
// like the other seeds, so that the repository holds no binary files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/packer/ico_writer.h"
#include "tools/packer/version_block.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string text(const pe::Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <icon corpus> <version block corpus>\n", argv[0]);
    return 2;
  }
  try {
    fs::path const icons = argv[1], versions = argv[2];
    fs::create_directories(icons);
    fs::create_directories(versions);
    write(icons / "seed-bitmap.ico", ico_writer::ico_file({{16, 16, 32, ico_writer::bitmap_image(16, 16, 1)}}));
    write(icons / "seed-png.ico", ico_writer::ico_file({{0, 0, 32, ico_writer::png_image(32, 32, 2)}}));
    write(icons / "seed-two.ico", ico_writer::ico_file({{16, 16, 32, ico_writer::bitmap_image(16, 16, 3)},
                                                        {0, 0, 32, ico_writer::png_image(48, 48, 3)}}));

    packer::VersionChanges changes;
    changes.version = std::array<std::uint16_t, 4>{1, 2, 3, 4};
    changes.strings = {{u"CompanyName", u"Acme"}, {u"ProductName", u"Rocket"}};
    pe::Bytes const plain = packer::changed_version_block(std::nullopt, changes);
    write(versions / "seed-plain.bin", text(plain));
    packer::VersionNode root = packer::read_version_block(plain);
    packer::VersionNode second = root.children.at(0);
    second.children.at(0).key = u"040704B0";
    root.children.insert(root.children.begin() + 1, second);
    write(versions / "seed-two-string-infos.bin", text(packer::write_version_block(root)));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make_branding_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
