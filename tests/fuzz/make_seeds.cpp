// Writes the generated seeds into a corpus folder per target:
//   make_seeds <pe corpus> <payload corpus> <names corpus>
// Small executables of the layouts the rewriter handles differently (no
// resources, resources in front of the relocations, resources last, a
// signature behind the sections), payload containers as the packer writes
// them, and names as UTF-16LE. Generated rather than stored, so that they
// follow the code and the repository holds no binary files.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rules/payload_format.h"
#include "payload/payload_writer.h"
#include "tools/packer/pe/image.h"
#include "tools/packer/pe/resources.h"
#include "tools/packer/pe/rebuild.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes &b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes &b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put64(Bytes &b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct NewSection {
  const char *name;
  Bytes content;
  std::uint32_t characteristics;
};

constexpr std::uint32_t file_alignment = 0x200;
constexpr std::uint32_t section_alignment = 0x1000;
constexpr std::uint32_t headers_size = 0x200;
constexpr std::size_t pe_offset = 0x40;
constexpr std::size_t optional_offset = pe_offset + 24;
constexpr std::size_t optional_size = 112 + 16 * 8;
constexpr std::size_t table_offset = optional_offset + optional_size;

/// A PE32+ x64 console program made of `sections`, at consecutive
/// addresses from 0x1000. A section named ".reloc" becomes the base
/// relocation directory. The headers leave room for one more section.
Bytes make_exe(const std::vector<NewSection> &sections) {
  std::uint32_t raw = headers_size;
  std::uint32_t address = section_alignment;
  Bytes exe(headers_size, 0);
  exe[0] = 'M';
  exe[1] = 'Z';
  put32(exe, 0x3C, pe_offset);
  std::memcpy(exe.data() + pe_offset, "PE\0\0", 4);
  std::size_t const coff = pe_offset + 4;
  put16(exe, coff, 0x8664);
  put16(exe, coff + 2, static_cast<std::uint32_t>(sections.size()));
  put16(exe, coff + 16, optional_size);
  put16(exe, coff + 18, 0x0022);  // executable, large address aware
  std::size_t const o = optional_offset;
  put16(exe, o, 0x20B);
  put32(exe, o + 16, section_alignment);  // entry point: the first section
  put32(exe, o + 20, section_alignment);
  put64(exe, o + 24, 0x140000000ull);
  put32(exe, o + 32, section_alignment);
  put32(exe, o + 36, file_alignment);
  put16(exe, o + 40, 6);
  put16(exe, o + 48, 6);
  put32(exe, o + 60, headers_size);
  put16(exe, o + 68, 3);  // console
  put16(exe, o + 70, 0x8160);
  put64(exe, o + 72, 0x100000);
  put64(exe, o + 80, 0x1000);
  put64(exe, o + 88, 0x100000);
  put64(exe, o + 96, 0x1000);
  put32(exe, o + 108, 16);
  std::uint32_t code = 0, initialized = 0;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const NewSection &s = sections[i];
    auto const size = static_cast<std::uint32_t>(s.content.size());
    std::uint32_t const raw_size = (size + file_alignment - 1) / file_alignment * file_alignment;
    std::size_t const at = table_offset + 40 * i;
    std::memcpy(exe.data() + at, s.name, std::strlen(s.name));
    put32(exe, at + 8, size);
    put32(exe, at + 12, address);
    put32(exe, at + 16, raw_size);
    put32(exe, at + 20, raw);
    put32(exe, at + 36, s.characteristics);
    (s.characteristics & 0x20 ? code : initialized) += raw_size;
    if (std::strcmp(s.name, ".reloc") == 0) {
      put32(exe, o + 112 + 8 * 5, address);
      put32(exe, o + 116 + 8 * 5, size);
    }
    exe.insert(exe.end(), s.content.begin(), s.content.end());
    exe.resize(raw + raw_size, 0);
    raw += raw_size;
    address += (size + section_alignment - 1) / section_alignment * section_alignment;
  }
  put32(exe, o + 4, code);
  put32(exe, o + 8, initialized);
  put32(exe, o + 56, address);
  put32(exe, o + 64, pe::checksum({std::span<const std::uint8_t>(exe)}, o + 64));
  return exe;
}

NewSection text_section() {
  // xor eax, eax; ret
  return {".text", {0x31, 0xC0, 0xC3}, 0x60000020};
}

NewSection reloc_section() {
  // One block for the first page, holding two padding entries.
  Bytes block(12, 0);
  put32(block, 0, section_alignment);
  put32(block, 4, 12);
  return {".reloc", block, 0x42000040};
}

Bytes joined(const pe::Output &out) {
  Bytes bytes;
  for (auto piece : out.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
  return bytes;
}

/// `exe` with a few resources of the kinds a launcher carries: a named
/// type, a manifest, a version block in two languages and a payload.
Bytes with_resources(const Bytes &exe, const Bytes &payload) {
  pe::Image const image = pe::parse(exe);
  pe::ResourceTree tree = pe::read_resources(image);
  static std::uint8_t const manifest[] = "<?xml version=\"1.0\"?><assembly/>";
  static std::uint8_t const version[] = {0x34, 0x00, 0x34, 0x00, 0x00, 0x00, 'V', 0, 'S', 0};
  pe::set_resource(tree, 24, 1, 1033, manifest);
  pe::set_resource(tree, 16, 1, 1033, version);
  tree.entries[0].second.entries[0].second.entries.emplace_back(pe::Key{false, 1031, {}}, pe::Leaf{version, 1252});
  pe::Key named;
  named.named = true;
  named.name = u"KORBIX";
  pe::NameTable names;
  pe::LanguageTable languages;
  languages.entries.emplace_back(pe::Key{}, pe::Leaf{manifest, 0});
  names.entries.emplace_back(pe::Key{false, 7, {}}, languages);
  tree.entries.insert(tree.entries.begin(), {named, names});
  pe::set_resource(tree, payload_format::resource_type, payload_format::resource_id,
                   payload_format::resource_language, payload);
  return joined(pe::rebuild(image, tree));
}

/// `exe` with a WIN_CERTIFICATE-shaped block behind its sections, as a
/// signed program has.
Bytes with_signature(Bytes exe) {
  auto const at = static_cast<std::uint32_t>(exe.size());
  Bytes certificate(16, 0);
  put32(certificate, 0, 16);
  put16(certificate, 4, 0x0200);
  put16(certificate, 6, 0x0002);
  exe.insert(exe.end(), certificate.begin(), certificate.end());
  put32(exe, optional_offset + 112 + 8 * 4, at);
  put32(exe, optional_offset + 116 + 8 * 4, 16);
  return exe;
}

payload_writer::Bytes content(const std::string &text) { return payload_writer::Bytes(text.begin(), text.end()); }

std::vector<std::pair<std::string, Bytes>> payloads() {
  payload_writer::FrameOptions options;
  options.level = 3;
  std::string repeated;
  for (int i = 0; i < 200; ++i) repeated += "line " + std::to_string(i % 7) + " of a text file\n";
  std::vector<payload_writer::Record> const several = {
      {u"app.exe", content("MZ not really a program")},
      {u"data\\greeting.txt", content("Hello from the payload.\n")},
      {u"data\\empty.bin", {}},
      {u"a\\b\\c\\deep.txt", content(repeated)},
      {u"\u00dcn\u00efc\u00f8d\u00e9 \u00f1ame \u20ac.txt", content("unicode\n")},
      {u"emoji \U0001F600.txt", content("astral\n")},
  };
  std::vector<std::pair<std::string, Bytes>> out;
  out.emplace_back("empty.kay", payload_writer::write_payload({}, options));
  out.emplace_back("one.kay", payload_writer::write_payload({{u"app.exe", content("x")}}, options));
  out.emplace_back("several.kay", payload_writer::write_payload(several, options));
  // With the record list: entries compressed, the data in frames of 1 KiB.
  payload_writer::FrameOptions framed = options;
  framed.max_frame_bytes = 1024;
  framed.min_frame_bytes = 256;
  out.emplace_back("listed-frames.kay", payload_writer::write_listed_payload(several, framed));
  // The same list in two frames, which the launcher reads one after the other.
  Bytes const list = payload_writer::encode_records(several);
  std::size_t const half = list.size() / 2;
  Bytes frames = payload_writer::compress_frame(std::span(list).first(half), options);
  Bytes const second = payload_writer::compress_frame(std::span(list).subspan(half), options);
  frames.insert(frames.end(), second.begin(), second.end());
  out.emplace_back("two-frames.kay", payload_writer::wrap_container(frames));
  return out;
}

/// Names as a payload stores them; the text ones are committed as UTF-8.
std::vector<std::pair<std::string, std::u16string>> name_seeds() {
  return {{"utf16-plain", u"app.exe"},
          {"utf16-nested", u"data\\greeting.txt"},
          {"utf16-accents", u"\u00dcn\u00efc\u00f8d\u00e9.txt"},
          {"utf16-astral", u"emoji \U0001F600.txt"},
          {"utf16-unpaired", std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)}},
          {"utf16-dots", u"a\\..\\b"}};
}

Bytes utf16le(const std::u16string &text) {
  Bytes out;
  for (char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

void write(const fs::path &path, const Bytes &bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <pe corpus> <payload corpus> <names corpus>\n", argv[0]);
    return 2;
  }
  try {
    fs::path const pe_dir = argv[1], payload_dir = argv[2], names_dir = argv[3];
    for (const fs::path &dir : {pe_dir, payload_dir, names_dir}) fs::create_directories(dir);
    for (const auto &[name, text] : name_seeds()) write(names_dir / name, utf16le(text));
    auto const containers = payloads();
    for (const auto &[name, bytes] : containers) write(payload_dir / name, bytes);

    Bytes const bare = make_exe({text_section(), reloc_section()});
    Bytes const no_relocations = make_exe({text_section()});
    Bytes const &payload = containers.back().second;
    write(pe_dir / "seed-bare.exe", bare);
    write(pe_dir / "seed-no-relocations.exe", no_relocations);
    write(pe_dir / "seed-resources.exe", with_resources(bare, payload));
    write(pe_dir / "seed-resources-last.exe", with_resources(no_relocations, payload));
    write(pe_dir / "seed-signed.exe", with_signature(with_resources(bare, payload)));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
