// The PE reader and rewriter on small PE32+ x64 images made here, laid
// out the way a linker lays out the launcher: .text, .rsrc, then .reloc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/packer/program_headers.h"
#include "tools/packer/pe/image.h"
#include "tools/packer/pe/resources.h"
#include "tools/packer/pe/rebuild.h"
#include "tools/packer/pe/program_headers.h"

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

struct SectionPlan {
  const char *name;
  std::uint32_t address, virtual_size, raw_pointer, raw_size;
};

/// An executable with these sections, their raw data zero, file size
/// `file_size`, no data directories.
Bytes image(const std::vector<SectionPlan> &sections, std::uint32_t file_size) {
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
    const SectionPlan &s = sections[i];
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
  // The loader maps the resources (the payload) in place only from a page
  // boundary of the file; the file alignment of 512 bytes alone would put
  // them right behind the data kept before them, with zeros between.
  pe::Directory const resource_directory = after.directory(pe::resource_directory);
  auto const resource = std::ranges::find_if(
      after.sections, [&](const pe::Section &s) { return s.virtual_address == resource_directory.address; });
  ASSERT_NE(resource, after.sections.end());
  EXPECT_EQ(resource->raw_pointer % 0x1000, 0u) << std::hex << resource->raw_pointer;
  std::uint32_t kept_end = headers_size;
  for (const pe::Section &s : after.sections)
    if (s.raw_size != 0 && s.raw_pointer < resource->raw_pointer)
      kept_end = std::max(kept_end, s.raw_pointer + s.raw_size);
  EXPECT_TRUE(std::all_of(packed.begin() + kept_end, packed.begin() + resource->raw_pointer, [](std::uint8_t byte) {
    return byte == 0;
  })) << "the bytes between the kept data and the resources are not zero";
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
               "more entries than its section holds"},
        // The loader's search would find one of the two, never both.
        Damage{"TwoEntriesOfOneName",
               [] {
                 Bytes b = linked_image();
                 put32(b, section_table + 40 + 8, 0x100);
                 table(b, 0x00, {{16, 0x80 | subdirectory}});
                 table(b, 0x80, {{1, 0xA0 | subdirectory}, {1, 0xC0 | subdirectory}});
                 table(b, 0xA0, {{0x409, 0x48}});
                 table(b, 0xC0, {{0x409, 0xE0}});
                 data_entry(b, 0xE0, 0x58, 4);
                 return b;
               },
               "same name"},
        // Counted as named, but an id: the loader would read it as a name.
        Damage{"NumberedEntryCountedAsNamed",
               [] {
                 Bytes b = linked_image();
                 put16(b, rsrc_raw + 0x18 + 12, 1);
                 put16(b, rsrc_raw + 0x18 + 14, 0);
                 return b;
               },
               "named and numbered entries are mixed"}),
    [](const auto &named) { return std::string(named.param.name); });

// ---- table order -----------------------------------------------------------

/// One resource of a tree written in the order given, its data "T/N/L".
struct Resource {
  std::uint16_t type, name, language;
};

/// The linked image's layout with these resources, every table in the
/// order the list first names its entries (a linker need not sort them).
Bytes image_with_resources(const std::vector<Resource> &resources) {
  Bytes b = image({{".text", 0x1000, 0x10, 0x400, 0x200},
                   {".rsrc", rsrc_address, 0x200, rsrc_raw, 0x200},
                   {".reloc", 0x3000, 12, reloc_raw, 0x200}},
                  0xA00);
  std::memcpy(b.data() + 0x400, code.data(), code.size());
  std::memcpy(b.data() + reloc_raw, relocations.data(), relocations.size());
  // The keys of each level in the order first seen.
  std::vector<std::uint16_t> types;
  auto add = [](std::vector<std::uint16_t> &keys, std::uint16_t key) {
    if (std::ranges::find(keys, key) == keys.end()) keys.push_back(key);
  };
  for (const Resource &r : resources) add(types, r.type);
  std::uint32_t next = 16 + 8 * static_cast<std::uint32_t>(types.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> root;
  std::vector<std::function<void()>> later;  // the tables below, written once their places are known
  std::uint32_t data_at = 0x180;
  for (std::uint16_t type : types) {
    std::vector<std::uint16_t> names;
    for (const Resource &r : resources)
      if (r.type == type) add(names, r.name);
    std::uint32_t const name_table = next;
    root.emplace_back(type, name_table | subdirectory);
    next += 16 + 8 * static_cast<std::uint32_t>(names.size());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> name_entries;
    for (std::uint16_t name : names) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> languages;
      std::uint32_t const language_table = next;
      name_entries.emplace_back(name, language_table | subdirectory);
      for (const Resource &r : resources)
        if (r.type == type && r.name == name) languages.emplace_back(r.language, 0);
      next += 16 + 8 * static_cast<std::uint32_t>(languages.size());
      later.push_back([&b, language_table, languages, type, name, &next, &data_at]() mutable {
        for (auto &[language, entry] : languages) {
          entry = next;
          std::string const text = std::to_string(type) + "/" + std::to_string(name) + "/" + std::to_string(language);
          data_entry(b, next, data_at, static_cast<std::uint32_t>(text.size()));
          std::memcpy(b.data() + rsrc_raw + data_at, text.data(), text.size());
          next += 16;
          data_at += 16;
        }
        table(b, language_table, languages);
      });
    }
    later.push_back([&b, name_table, name_entries] { table(b, name_table, name_entries); });
  }
  table(b, 0, root);
  for (auto &write : later) write();
  set_directory(b, pe::resource_directory, rsrc_address, 0x200);
  set_directory(b, pe::relocation_directory, 0x3000, 12);
  return b;
}

std::string resource_text(const Resource &r) {
  return std::to_string(r.type) + "/" + std::to_string(r.name) + "/" + std::to_string(r.language);
}

template <typename Child>
bool ids_ascending(const pe::Table<Child> &table) {
  return std::ranges::is_sorted(table.entries, std::less<>(), [](const auto &entry) { return entry.first.id; });
}

struct Order {
  const char *name;
  std::vector<Resource> resources;
};

void PrintTo(const Order &order, std::ostream *out) { *out << order.name; }

class PeImageTableOrder : public testing::TestWithParam<Order> {};

// The loader searches every table by halves: the rewrite must write them
// sorted, whatever order the launcher had them in, and then the search
// that reads back finds every resource.
TEST_P(PeImageTableOrder, RebuiltTablesAreSortedAndFindEveryResource) {
  Bytes const launcher = image_with_resources(GetParam().resources);
  Bytes const payload = test_payload();
  Bytes const packed = pack(launcher, payload);
  pe::ResourceTree const tree = pe::read_resources(pe::parse(packed));
  EXPECT_TRUE(ids_ascending(tree));
  for (const auto &[type, names] : tree.entries) {
    EXPECT_TRUE(ids_ascending(names)) << "type " << type.id;
    for (const auto &[name, languages] : names.entries) EXPECT_TRUE(ids_ascending(languages)) << "name " << name.id;
  }
  EXPECT_EQ(pe::unsearchable_table(tree), "");
  auto const found = pe::find_resource(tree, 10, 27, 0);
  ASSERT_TRUE(found);
  EXPECT_TRUE(std::ranges::equal(found->data, payload));
  for (const Resource &r : GetParam().resources) {
    auto const leaf = pe::find_resource(tree, r.type, r.name, r.language);
    ASSERT_TRUE(leaf) << resource_text(r);
    EXPECT_EQ(text(leaf->data), resource_text(r));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, PeImageTableOrder,
    testing::Values(Order{"Sorted", {{3, 1, 0x409}, {14, 1, 0x409}, {16, 1, 0x409}, {24, 1, 0x409}}},
                    Order{"Types_24_3_14_16", {{24, 1, 0x409}, {3, 1, 0x409}, {14, 1, 0x409}, {16, 1, 0x409}}},
                    Order{"RcdataNames_40_5_6_7", {{10, 40, 0}, {10, 5, 0}, {10, 6, 0}, {10, 7, 0}}},
                    Order{"Languages_0x409_0x407_0", {{16, 1, 0x409}, {16, 1, 0x407}, {16, 1, 0}}}),
    [](const auto &named) { return std::string(named.param.name); });

// What the packer used to write into such a launcher: the payload's type
// put in front of the first larger id, the rest as found. The loader's
// search misses it, so the read-back must too.
TEST(PeImageSearch, MissesWhatTheLoaderMissesInATableOutOfOrder) {
  Bytes const exe = image_with_resources({{10, 27, 0}, {24, 1, 0x409}, {3, 1, 0x409}, {14, 1, 0x409}, {16, 1, 0x409}});
  pe::ResourceTree const tree = pe::read_resources(pe::parse(exe));
  EXPECT_FALSE(pe::find_resource(tree, 10, 27, 0));
  EXPECT_NE(pe::unsearchable_table(tree).find("the resource table of types is out of the order"), std::string::npos);
  Bytes const names = image_with_resources({{10, 28, 0}, {10, 27, 0}});
  EXPECT_NE(pe::unsearchable_table(pe::read_resources(pe::parse(names))).find("type 10"), std::string::npos);
}

// ---- bytes of the resource section beyond its tree -------------------------

struct Extra {
  const char *name;
  std::uint32_t at, virtual_size;  // where the bytes lie in the section, and its size
  std::string bytes;
  bool kept;  // the section stays where it is; else it is rebuilt in place
};

void PrintTo(const Extra &extra, std::ostream *out) { *out << extra.name; }

class PeImageResourceSection : public testing::TestWithParam<Extra> {};

// A variable placed in the resource section is referred to by its
// address: the section holding it must stay, byte for byte.
TEST_P(PeImageResourceSection, KeepsBytesTheTreeDoesNotAccountFor) {
  const Extra &extra = GetParam();
  Bytes launcher = linked_image();
  put32(launcher, section_table + 40 + 8, extra.virtual_size);
  std::memcpy(launcher.data() + rsrc_raw + extra.at, extra.bytes.data(), extra.bytes.size());
  pe::Image const before = pe::parse(launcher);
  EXPECT_EQ(pe::unaccounted_resource_bytes(before) > 0, extra.kept);
  Bytes const packed = pack(launcher, test_payload());
  pe::Image const after = pe::parse(packed);
  EXPECT_EQ(after.sections.size(), extra.kept ? 4u : 3u);
  if (extra.kept) {
    EXPECT_EQ(text(*after.at(rsrc_address + extra.at, static_cast<std::uint32_t>(extra.bytes.size()))), extra.bytes);
    EXPECT_EQ(after.sections[1].virtual_size, extra.virtual_size);
  }
  auto const leaf = pe::find_resource(pe::read_resources(after), 16, 1, 0x409);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(text(leaf->data), old_resource);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, PeImageResourceSection,
    testing::Values(
        // The tree ends at 0x64; linkers pad to 4 or 8 bytes.
        Extra{"OnlyPadding", 0x64, 0x68, std::string(4, '\0'), false},
        Extra{"AVariableBehindTheTree", 0x70, 0x80, "variable", true},
        Extra{"NotZeroWherePaddingWouldBe", 0x64, 0x68, std::string("\x01\x00\x00\x00", 4), true},
        Extra{"AZeroVariableInRoomOfItsOwn", 0x64, 0x100, std::string(8, '\0'), true}),
    [](const auto &named) { return std::string(named.param.name); });

// ---- main programs ---------------------------------------------------------

struct Program {
  const char *name;
  std::string file;
  std::string problem;  // a part of it; empty: Windows x64 starts it
};

void PrintTo(const Program &program, std::ostream *out) { *out << program.name; }

class PeProgramHeaders : public testing::TestWithParam<Program> {};

std::string program_problem(const std::string &file, std::size_t piece) {
  pe::ProgramHeaders headers;
  for (std::size_t at = 0; at < file.size(); at += piece)
    headers.add(std::span(reinterpret_cast<const std::uint8_t *>(file.data()) + at, std::min(piece, file.size() - at)));
  return headers.problem();
}

TEST_P(PeProgramHeaders, TellWhetherWindowsX64StartsTheFile) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    std::string const problem = program_problem(GetParam().file, piece);
    if (GetParam().problem.empty())
      EXPECT_EQ(problem, "") << piece;
    else
      EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << piece << ": " << problem;
  }
}

using packer_test::program_headers;

std::string far_header() {
  // The PE header far behind the MZ header, as some linkers place it.
  std::string file = program_headers();
  std::string const nt = file.substr(0x40);
  file.resize(0x3000, 'x');
  file[0x3C] = 0;
  file[0x3D] = 0x30;
  return file + nt;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PeProgramHeaders,
    testing::Values(Program{"X64Console", program_headers(), ""},
                    Program{"X64Gui", program_headers({.subsystem = 2}), ""},
                    // 32-bit programs run on x64 Windows.
                    Program{"X86Gui", program_headers({.machine = 0x14C, .magic = 0x10B, .subsystem = 2}), ""},
                    Program{"FarHeader", far_header(), ""},
                    Program{"Text", "Read me first.\n", "does not begin with the MZ header"},
                    Program{"Empty", "", "does not begin with the MZ header"},
                    Program{"DosProgram", "MZ" + std::string(100, '\0'), "MS-DOS program"},
                    Program{"CutShort", program_headers().substr(0, 0x50), "cut short"},
                    Program{"Dll", program_headers({.characteristics = 0x2022}), "a DLL"},
                    Program{"ObjectFile", program_headers({.characteristics = 0x0020}), "an object file"},
                    Program{"Arm64", program_headers({.machine = 0xAA64}), "machine type 0xAA64, ARM64"},
                    Program{"X86WithA64BitHeader", program_headers({.machine = 0x14C}), "does not fit its machine"},
                    Program{"Native", program_headers({.subsystem = 1}), "subsystem 1 (native"},
                    Program{"Efi", program_headers({.subsystem = 10}), "subsystem 10 (EFI)"}),
    [](const auto &named) { return std::string(named.param.name); });

}  // namespace
