// The PE reader and rewriter on small PE32+ x64 images made here, laid
// out the way a linker lays out the launcher: .text, .rsrc, then .reloc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tools/packer/pe_image.h"

namespace {

using pe::Bytes;

void put16(Bytes &b, std::size_t at, std::uint32_t value) {
  b[at] = static_cast<std::uint8_t>(value);
  b[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(Bytes &b, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Where the image's headers put things.
constexpr std::size_t pe_header = 0x40;
constexpr std::size_t coff = pe_header + 4;
constexpr std::size_t optional = coff + 20;
constexpr std::size_t directories = optional + 112;
constexpr std::size_t section_table = directories + 16 * 8;
constexpr std::uint32_t headers_size = 0x400;
constexpr std::uint32_t subdirectory = 0x80000000u;

struct SectionSpec {
  const char *name;
  std::uint32_t address, virtual_size, raw_pointer, raw_size;
};

/// An executable with these sections, their raw data zero, file size
/// `file_size`, no data directories.
Bytes image(const std::vector<SectionSpec> &sections, std::uint32_t file_size) {
  Bytes b(file_size, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, pe_header);
  std::memcpy(b.data() + pe_header, "PE\0\0", 4);
  put16(b, coff, 0x8664);
  put16(b, coff + 2, static_cast<std::uint32_t>(sections.size()));
  put16(b, coff + 16, static_cast<std::uint32_t>(section_table - optional));
  put16(b, coff + 18, 0x0022);  // executable, large-address aware
  put16(b, optional, 0x20B);
  put32(b, optional + 32, 0x1000);  // section alignment
  put32(b, optional + 36, 0x200);   // file alignment
  put32(b, optional + 56, 0x4000);  // SizeOfImage
  put32(b, optional + 60, headers_size);
  put32(b, optional + 108, 16);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::size_t const at = section_table + 40 * i;
    const SectionSpec &s = sections[i];
    std::memcpy(b.data() + at, s.name, std::strlen(s.name));
    put32(b, at + 8, s.virtual_size);
    put32(b, at + 12, s.address);
    put32(b, at + 16, s.raw_size);
    put32(b, at + 20, s.raw_pointer);
    put32(b, at + 36, 0x40000040);
  }
  return b;
}

void set_directory(Bytes &b, unsigned index, std::uint32_t address, std::uint32_t size) {
  put32(b, directories + 8 * index, address);
  put32(b, directories + 8 * index + 4, size);
}

// The linked image: .text at 0x1000, .rsrc at 0x2000 and .reloc at 0x3000,
// their data at file offsets 0x400, 0x600 and 0x800.
constexpr std::uint32_t rsrc_address = 0x2000, rsrc_raw = 0x600, reloc_raw = 0x800;

/// A resource directory table at `at` (from the resource section's
/// start) with id entries pointing at `targets`.
void table(Bytes &b, std::uint32_t at, const std::vector<std::pair<std::uint32_t, std::uint32_t>> &entries) {
  std::fill_n(b.begin() + rsrc_raw + at, 16, 0);
  put16(b, rsrc_raw + at + 14, static_cast<std::uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put32(b, rsrc_raw + at + 16 + 8 * i, entries[i].first);
    put32(b, rsrc_raw + at + 20 + 8 * i, entries[i].second);
  }
}

void data_entry(Bytes &b, std::uint32_t at, std::uint32_t data_at, std::uint32_t size) {
  put32(b, rsrc_raw + at, rsrc_address + data_at);
  put32(b, rsrc_raw + at + 4, size);
  put32(b, rsrc_raw + at + 8, 1200);
}

const std::string old_resource = "old resource";
const std::string code = "\x48\x31\xc0\xc3";              // xor rax, rax; ret
const std::string relocations = std::string("\x00\x10\x00\x00\x0c\x00\x00\x00\x10\xa0\x00\x00", 12);

/// One resource, type 16 / id 1 / language 0x409, in the usual three levels.
Bytes linked_image() {
  Bytes b = image({{".text", 0x1000, 0x10, 0x400, 0x200},
                   {".rsrc", rsrc_address, 0x80, rsrc_raw, 0x200},
                   {".reloc", 0x3000, 12, reloc_raw, 0x200}},
                  0xA00);
  std::memcpy(b.data() + 0x400, code.data(), code.size());
  table(b, 0x00, {{16, 0x18 | subdirectory}});
  table(b, 0x18, {{1, 0x30 | subdirectory}});
  table(b, 0x30, {{0x409, 0x48}});
  data_entry(b, 0x48, 0x58, static_cast<std::uint32_t>(old_resource.size()));
  std::memcpy(b.data() + rsrc_raw + 0x58, old_resource.data(), old_resource.size());
  std::memcpy(b.data() + reloc_raw, relocations.data(), relocations.size());
  set_directory(b, pe::resource_directory, rsrc_address, 0x80);
  set_directory(b, pe::relocation_directory, 0x3000, 12);
  return b;
}

/// The same image without resources: the rewrite has to add a section.
Bytes image_without_resources() {
  Bytes b = image({{".text", 0x1000, 0x10, 0x400, 0x200}, {".reloc", 0x2000, 12, 0x600, 0x200}}, 0x800);
  std::memcpy(b.data() + 0x400, code.data(), code.size());
  std::memcpy(b.data() + 0x600, relocations.data(), relocations.size());
  set_directory(b, pe::relocation_directory, 0x2000, 12);
  return b;
}

Bytes joined(const pe::Output &out) {
  Bytes b;
  for (auto piece : out.pieces) b.insert(b.end(), piece.begin(), piece.end());
  return b;
}

std::string text(std::span<const std::uint8_t> data) { return std::string(data.begin(), data.end()); }

/// What the packer does with a launcher: the payload as RT_RCDATA 27.
Bytes pack(const Bytes &launcher, const Bytes &payload) {
  pe::Image const image = pe::parse(launcher);
  pe::ResourceTree resources = pe::read_resources(image);
  pe::set_resource(resources, 10, 27, 0, payload);
  return joined(pe::rebuild(image, resources));
}

Bytes test_payload() {
  Bytes payload(0x1800);  // more than a page: the relocations move by two
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return payload;
}

struct Layout {
  const char *name;
  Bytes (*make)();
  bool has_old_resource;
};

void PrintTo(const Layout &layout, std::ostream *out) { *out << layout.name; }

class PeImageRoundTrip : public testing::TestWithParam<Layout> {};

TEST_P(PeImageRoundTrip, OutputReadsBackAndRepacksToTheSameBytes) {
  Bytes const launcher = GetParam().make();
  Bytes const payload = test_payload();
  pe::Image const before = pe::parse(launcher);
  pe::ResourceTree resources = pe::read_resources(before);
  pe::set_resource(resources, 10, 27, 0, payload);
  pe::Output const out = pe::rebuild(before, resources);
  Bytes const packed = joined(out);
  ASSERT_EQ(packed.size(), out.size);

  pe::Image const after = pe::parse(packed);
  pe::ResourceTree const tree = pe::read_resources(after);
  auto const leaf = pe::find_resource(tree, 10, 27, 0);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(std::ranges::equal(leaf->data, payload));
  if (GetParam().has_old_resource) {
    auto const kept = pe::find_resource(tree, 16, 1, 0x409);
    ASSERT_TRUE(kept);
    EXPECT_EQ(text(kept->data), old_resource);
    EXPECT_EQ(kept->code_page, 1200u);
  }
  EXPECT_EQ(text(*after.at(0x1000, 4)), code);
  pe::Directory const moved = after.directory(pe::relocation_directory);
  auto const relocation_bytes = after.at(moved.address, moved.size);
  ASSERT_TRUE(relocation_bytes);
  EXPECT_EQ(text(*relocation_bytes), relocations);
  EXPECT_EQ(pe::stored_checksum(after), out.checksum);
  EXPECT_EQ(pe::checksum({packed}, pe::checksum_offset(after)), out.checksum);

  EXPECT_TRUE(pack(packed, payload) == packed);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PeImageRoundTrip,
                         testing::Values(Layout{"ResourcesBeforeRelocations", linked_image, true},
                                         Layout{"NoResources", image_without_resources, false}),
                         [](const auto &named) { return std::string(named.param.name); });

struct Damage {
  const char *name;
  std::function<Bytes()> make;
  const char *message;
};

void PrintTo(const Damage &damage, std::ostream *out) { *out << damage.name; }

class PeImageRefuses : public testing::TestWithParam<Damage> {};

TEST_P(PeImageRefuses, DamagedImage) {
  Bytes const launcher = GetParam().make();
  try {
    pack(launcher, test_payload());
    FAIL() << "packed";
  } catch (const pe::Error &e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, PeImageRefuses,
    testing::Values(
        // The new section would go behind it, at an address past 2^32.
        Damage{"LastSectionNearlyFourGiB",
               [] {
                 Bytes b = linked_image();
                 put32(b, section_table + 2 * 40 + 8, 0xFFFFF000);
                 return b;
               },
               "2 GiB image limit"},
        // With no relocation directory it used to pass for the relocations,
        // and the resources landed at address 0.
        Damage{"EmptySectionAtAddressZero",
               [] { return image({{".bss", 0, 0, 0, 0}}, headers_size); }, "inside the headers"},
        Damage{"TableLoopsBackToTheRoot",
               [] {
                 Bytes b = linked_image();
                 table(b, 0x18, {{1, 0x00 | subdirectory}});
                 return b;
               },
               "reached twice"},
        // N such entries on each level stand for N^3 leaves.
        Damage{"TwoTypesShareOneTable",
               [] {
                 Bytes b = linked_image();
                 table(b, 0x00, {{16, 0x20 | subdirectory}, {24, 0x20 | subdirectory}});
                 table(b, 0x20, {{1, 0x38 | subdirectory}});
                 table(b, 0x38, {{0x409, 0x50}});
                 data_entry(b, 0x50, 0x60, 4);
                 return b;
               },
               "reached twice"},
        Damage{"TwoLanguagesShareOneDataEntry",
               [] {
                 Bytes b = linked_image();
                 table(b, 0x30, {{0x407, 0x50}, {0x409, 0x50}});
                 data_entry(b, 0x50, 0x60, 4);
                 return b;
               },
               "reached twice"},
        Damage{"MoreEntriesThanTheSectionHolds",
               [] {
                 Bytes b = linked_image();
                 put16(b, rsrc_raw + 14, 0xFFFF);
                 return b;
               },
               "more entries than its section holds"}),
    [](const auto &named) { return std::string(named.param.name); });

}  // namespace
