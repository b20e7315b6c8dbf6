// mark_launcher IN OUT: a copy of the exe IN with a KORBIX_LAUNCHER
// resource added, as every launcher build carries. Tests that pack into a
// program of some other layout on purpose (one with no resources at all)
// make it a launcher with this; the packer itself refuses unmarked exes.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tools/packer/pe/image.h"
#include "tools/packer/pe/resources.h"
#include "tools/packer/pe/rebuild.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mark_launcher IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  pe::Bytes const bytes((std::istreambuf_iterator<char>(in)), {});
  try {
    pe::Image const image = pe::parse(bytes);
    pe::ResourceTree resources = pe::read_resources(image);
    pe::Key type;
    type.named = true;
    type.name = u"KORBIX_LAUNCHER";
    static constexpr std::uint8_t text[] = {'t', 'e', 's', 't', 0};
    pe::Key one;
    one.id = 1;
    pe::NameTable names;
    pe::LanguageTable languages;
    languages.entries.emplace_back(pe::Key{}, pe::Leaf{text, 0});
    names.entries.emplace_back(one, languages);
    resources.entries.emplace_back(type, names);
    pe::Output const out = pe::rebuild(image, resources);
    std::ofstream file(argv[2], std::ios::binary);
    for (const auto &piece : out.pieces)
      file.write(reinterpret_cast<const char *>(piece.data()), static_cast<std::streamsize>(piece.size()));
    return file ? 0 : 1;
  } catch (const pe::Error &e) {
    std::fprintf(stderr, "mark_launcher: %s: %s\n", argv[1], e.what());
    return 1;
  }
}
