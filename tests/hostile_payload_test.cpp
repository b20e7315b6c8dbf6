// Hostile payloads: variants of valid payloads (a fixed seed corpus and a
// fixed random seed, so that any failure can be replayed by its index) run
// through the launcher's own code. Every run must end with exit code 2 and
// one "Error, " line, or unpack; never crash, hang, use memory beyond the
// frame's window plus a small margin, or write outside its target directory,
// which a sentinel tree around it shows.
//
// Most variants run in `probe unpack`: the launcher's header check, stream
// and extraction loop in a process of their own, one per variant, many in
// parallel; the probe reports its own peak working set at every end. A
// sample runs in the real launcher, which also starts the child.
#include <gtest/gtest.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <windows.h>
#include <psapi.h>

#include "payload/payload_writer.h"
#include "tests/support/launcher_files.h"

using namespace test_support;
using payload_writer::Record;

namespace {

// ----------------------------------------------------------------- inputs

/// splitmix64: the one source of chance, seeded once.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

Bytes variant_bytes(std::size_t size, std::uint64_t seed) {
  Random random{seed};
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = (i & 2048) ? static_cast<std::uint8_t>(random.next()) : static_cast<std::uint8_t>(i >> 8);
  return bytes;
}

std::u16string u16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

void append(Bytes *to, const Bytes &bytes) { to->insert(to->end(), bytes.begin(), bytes.end()); }

Bytes compress(const Bytes &bytes) {
  payload_writer::FrameOptions fast;
  fast.level = 1;
  return payload_writer::compress_frame(bytes, fast);
}

/// The main program's record: a frame of its own, so that variants of the
/// records after it can run with a stand-in (in the probe) or the sample
/// application (in the launcher) in front.
Bytes main_frame(const Bytes &content) {
  Bytes list = payload_writer::encode_record_header(u"app.exe", content.size(), payload_writer::stored_checksum(content));
  append(&list, content);
  return compress(list);
}

const Bytes &stand_in_frame() {
  static Bytes const frame = main_frame(bytes_of("a stand-in for the main program"));
  return frame;
}

const Bytes &sample_app_frame() {
  static Bytes const frame = main_frame(read_file(build_directory() / L"sample_app.exe"));
  return frame;
}

/// The decoded records after the main program, with where each field lies.
struct Layout {
  Bytes list;  // records and the end record
  struct Fields {
    std::size_t name, size, checksum, content, end;
  };
  std::vector<Fields> records;
};

Layout lay_out(const std::vector<Record> &records) {
  Layout layout;
  for (const Record &record : records) {
    Layout::Fields fields;
    fields.name = layout.list.size();
    append(&layout.list, payload_writer::encode_record_header(record.name, record.content.size(),
                                                             payload_writer::stored_checksum(record.content)));
    fields.content = layout.list.size();
    fields.checksum = fields.content - 4;
    fields.size = fields.content - 12;
    append(&layout.list, record.content);
    fields.end = layout.list.size();
    layout.records.push_back(fields);
  }
  append(&layout.list, payload_writer::encode_end_record());
  return layout;
}

struct Seed {
  const char *label;
  std::vector<Record> records;  // after the main program
  Layout layout;
  Bytes frame;
};

std::vector<Seed> make_seeds() {
  std::vector<Seed> seeds(4);
  seeds[0].label = "small_tree";
  seeds[0].records = {{u"data\\greeting.txt", bytes_of("hello")},
                      {u"lib\\a\\b.bin", variant_bytes(3000, 1)},
                      {u"empty.txt", {}},
                      {u"donn\u00e9es\\\U0001F600.txt", bytes_of("non-ASCII")},
                      {u"z.txt", bytes_of("last")}};
  seeds[1].label = "one_large";
  seeds[1].records = {{u"data\\large.bin", variant_bytes(140000, 2)}, {u"after.txt", bytes_of("after")}};
  seeds[2].label = "many_small";
  for (int i = 0; i < 40; ++i)
    seeds[2].records.push_back({u16("d" + std::to_string(i % 4) + "\\e" + std::to_string(i % 3) + "\\f" +
                                    std::to_string(i) + ".txt"),
                                variant_bytes(static_cast<std::size_t>(10 + i * 7), static_cast<std::uint64_t>(i))});
  seeds[3].label = "long_names";
  seeds[3].records = {{std::u16string(200, u'n') + u"\\" + std::u16string(200, u'o') + u"\\" +
                           std::u16string(200, u'p') + u"\\" + std::u16string(200, u'q') + u"\\" +
                           std::u16string(219, u'r'),
                       bytes_of("a name of 1023 code units")},
                      {u"x", bytes_of("a name of one")}};
  for (Seed &seed : seeds) {
    seed.layout = lay_out(seed.records);
    seed.frame = compress(seed.layout.list);
  }
  return seeds;
}

// --------------------------------------------------------------- variants

enum class Expect { anything, unpacked, decode_error, unsafe_name, long_name, long_target, long_main_path };

struct Variant {
  std::string family;
  Bytes body;              // compressed data after the magic (after the main frame when keeps_main)
  bool keeps_main = true;  // the main program's frame goes in front
  Expect expect = Expect::anything;
  std::u16string name;     // the name that the message must show, for unsafe_name
  bool long_target = false;
  bool heavy = false;      // decodes hundreds of MiB: for the memory bound
  /// Makes the body when the variant runs, for the many large ones: the
  /// test process stays small, and Wine forks it for every process it starts.
  std::function<Bytes()> make;
  Bytes made() const { return make ? make() : body; }
};

std::vector<std::size_t> header_bytes_of(const Layout &layout) {
  std::vector<std::size_t> at;
  for (const Layout::Fields &fields : layout.records)
    for (std::size_t i = fields.name; i < fields.content; ++i) at.push_back(i);
  return at;
}

Bytes with_size_field(Bytes list, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) list[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  return list;
}

/// The records with `position` renamed (the rest as they were).
Bytes renamed(const Seed &seed, std::size_t position, const std::u16string &name) {
  std::vector<Record> records = seed.records;
  records[position].name = name;
  return lay_out(records).list;
}

std::u16string name_of_length(std::size_t length) {
  std::u16string name;
  while (name.size() < length) {
    if (!name.empty()) name += u'\\';
    name += std::u16string(std::min<std::size_t>(200, length - name.size()), u'n');
    if (name.size() == length - 1) name += u'm';  // never end on a separator
  }
  return name;
}

/// A hand-made frame: the given window descriptor, or a single segment
/// whose content size field holds `content_size`, then raw and RLE blocks.
struct HandFrame {
  Bytes bytes;
  explicit HandFrame(std::uint8_t window_descriptor) {
    bytes = {0x28, 0xb5, 0x2f, 0xfd, 0x00, window_descriptor};
  }
  HandFrame(int size_field_bytes, std::uint64_t content_size) {
    static const std::uint8_t flag[] = {0, 0, 1, 0, 2, 0, 0, 0, 3};
    bytes = {0x28, 0xb5, 0x2f, 0xfd, static_cast<std::uint8_t>((flag[size_field_bytes] << 6) | 0x20)};
    std::uint64_t const stored = size_field_bytes == 2 ? content_size - 256 : content_size;
    for (int i = 0; i < size_field_bytes; ++i) bytes.push_back(static_cast<std::uint8_t>(stored >> (8 * i)));
  }
  void block(int type, std::size_t size, bool last) {
    std::uint32_t const header = static_cast<std::uint32_t>(last) | (static_cast<std::uint32_t>(type) << 1) |
                                 (static_cast<std::uint32_t>(size) << 3);
    for (int i = 0; i < 3; ++i) bytes.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
  }
  void raw(const Bytes &content, bool last) {
    for (std::size_t at = 0; at < content.size() || (at == 0 && content.empty());) {
      std::size_t const n = std::min<std::size_t>(content.size() - at, 100000);
      block(0, n, last && at + n == content.size());
      bytes.insert(bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(at),
                   content.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      if (n == 0) break;
    }
  }
  void zeros(std::uint64_t count) {
    for (; count > 0;) {
      std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(count, 131072));
      block(1, n, false);
      bytes.push_back(0);
      count -= n;
    }
  }
};

std::uint64_t descriptor_window(std::uint8_t descriptor) {
  std::uint64_t const base = 1ull << (10 + (descriptor >> 3));
  return base + (base / 8) * (descriptor & 7);
}

std::vector<Variant> make_variants(const std::vector<Seed> &seeds) {
  std::vector<Variant> variants;
  Random random{20240611};
  auto add = [&](std::string family, Bytes body, Expect expect = Expect::anything) {
    Variant variant;
    variant.family = std::move(family);
    variant.body = std::move(body);
    variant.expect = expect;
    variants.push_back(std::move(variant));
    return &variants.back();
  };

  for (const Seed &seed : seeds) {
    // The seed itself.
    add("seed", seed.frame, Expect::unpacked);

    // Bit flips in the compressed frame.
    for (int i = 0; i < 1000; ++i) {
      std::uint64_t const draw = random.next();
      add("frame bit flips", {})->make = [&seed, draw] {
        Random flip{draw};
        Bytes frame = seed.frame;
        int const flips = 1 << flip.below(4);
        for (int k = 0; k < flips; ++k) frame[flip.below(frame.size())] ^= static_cast<std::uint8_t>(1u << flip.below(8));
        return frame;
      };
    }
    // ... and anywhere in the stream, the main program's frame and the
    // trailer included.
    for (int i = 0; i < 150; ++i) {
      std::uint64_t const draw = random.next();
      Variant *const variant = add("stream bit flips", {});
      variant->keeps_main = false;
      variant->make = [&seed, draw] {
        Random flip{draw};
        Bytes stream = stand_in_frame();
        append(&stream, seed.frame);
        append(&stream, Bytes(12, 0));
        for (int k = 0, flips = 1 + static_cast<int>(flip.below(4)); k < flips; ++k)
          stream[flip.below(stream.size())] ^= static_cast<std::uint8_t>(1u << flip.below(8));
        return stream;
      };
    }

    // Bit flips in the decoded records, compressed again: mostly in the
    // name, size and checksum fields, where they change what is parsed.
    for (int i = 0; i < 600; ++i) {
      std::uint64_t const draw = random.next();
      add("record bit flips", {})->make = [&seed, draw] {
        Random flip{draw};
        std::vector<std::size_t> const header_bytes = header_bytes_of(seed.layout);
        Bytes list = seed.layout.list;
        for (int k = 0, flips = 1 + static_cast<int>(flip.below(6)); k < flips; ++k) {
          std::size_t const at = flip.below(10) < 7 ? header_bytes[flip.below(header_bytes.size())]
                                                    : flip.below(list.size());
          list[at] ^= static_cast<std::uint8_t>(1u << flip.below(8));
        }
        return compress(list);
      };
    }

    // Cut at every record boundary and inside every field: the end record
    // is never reached.
    for (const Layout::Fields &fields : seed.layout.records) {
      std::size_t const cuts[] = {fields.name, fields.name + 1, fields.size, fields.size + 4, fields.checksum,
                                  fields.content, fields.content + (fields.end - fields.content) / 2, fields.end};
      for (std::size_t cut : cuts) {
        if (cut > fields.end || (cut == fields.content + (fields.end - fields.content) / 2 && fields.end == fields.content))
          continue;
        add("truncated records", compress(Bytes(seed.layout.list.begin(),
                                                seed.layout.list.begin() + static_cast<std::ptrdiff_t>(cut))),
            Expect::decode_error);
      }
    }
    add("truncated records", compress(Bytes(seed.layout.list.begin(), seed.layout.list.end() - 1)), Expect::decode_error);
    // The compressed frame cut short.
    std::size_t const step = std::max<std::size_t>(1, seed.frame.size() / 150);
    for (std::size_t cut = 0; cut < seed.frame.size(); cut += step)
      add("truncated frame", Bytes(seed.frame.begin(), seed.frame.begin() + static_cast<std::ptrdiff_t>(cut)));

    // Sizes set to extremes.
    for (std::size_t r = 0; r < seed.layout.records.size() && r < 16; ++r) {
      Layout::Fields const &fields = seed.layout.records[r];
      std::uint64_t const real = fields.end - fields.content;
      std::uint64_t const remaining = seed.layout.list.size() - fields.content;
      for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, real - 1, real + 1, remaining, remaining + 1,
                                  std::uint64_t{1} << 31, (std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 32,
                                  (std::uint64_t{1} << 32) + 1, (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63,
                                  ~std::uint64_t{0}}) {
        if (value == real) continue;
        add("extreme sizes", compress(with_size_field(seed.layout.list, fields.size, value)),
            value > remaining ? Expect::decode_error : Expect::anything);
      }
    }

    // Name lengths at and beyond the limit, at the first, a middle and the
    // last record.
    for (std::size_t position : {std::size_t{0}, seed.records.size() / 2, seed.records.size() - 1}) {
      for (std::size_t length : {1, 2, 255, 1000, 1022, 1023, 1024, 1025, 2048, 4000})
        add("name lengths", compress(renamed(seed, position, name_of_length(length))),
            length <= 1023 ? Expect::unpacked : Expect::long_name);
      // A name that never ends: the rest of the data read as one name.
      Bytes list(seed.layout.list.begin(), seed.layout.list.begin() + static_cast<std::ptrdiff_t>(seed.layout.records[position].name));
      for (int i = 0; i < 3000; ++i) append(&list, {'a', 0});
      add("name lengths", compress(list), Expect::long_name);
    }
  }

  // Names of every refused form, in several places.
  std::u16string const refused[] = {
      u"\\lead.txt", u"/lead.txt", u"\\\\server\\share\\x.txt", u"//server/share/x.txt", u"C:x.txt",
      u"C:\\x.txt", u"a:b", u"file.txt:stream", u"file.txt::$DATA", u"..\\up.txt", u"../up.txt",
      u"a\\..\\..\\up.txt", u"a/../../up.txt", u".\\x", u"a\\.\\x", u"a\\\\x", u"a//x", u"a\\", u"a/", u".",
      u"..", u"...", u" ", u"  ", u". .", u"a\\ \\x", u"a\\. .\\x", u"a\\..", u"x\\...", u"\\\\?\\C:\\x",
      u"\\\\.\\NUL", u"a\\.. \\x", u"a/ ./x", u"data\\nul", u"aux", u"COM1.dll", u"com\u00b9.txt",
      u"nul .txt", u"NUL.tar.gz", u"sub\\CON", u"aux\\x.txt", u"data\\con.txt", u"lpt1", u"LPT\u00b3",
      u"conout$", u"data\\a.", u"data\\b ", u"x.txt.", u"dir.\\f.txt"};
  for (const std::u16string &name : refused) {
    for (std::size_t s : {std::size_t{0}, std::size_t{2}}) {
      const Seed &seed = seeds[s];
      for (std::size_t position : {std::size_t{0}, seed.records.size() / 2, seed.records.size() - 1})
        add("refused names", compress(renamed(seed, position, name)), Expect::unsafe_name)->name = name;
      // As the main program's name.
      Bytes main = payload_writer::encode_record_header(name, 4, payload_writer::stored_checksum(bytes_of("main")));
      append(&main, bytes_of("main"));
      append(&main, seed.layout.list);
      Variant *const variant = add("refused names", compress(main), Expect::unsafe_name);
      variant->name = name;
      variant->keeps_main = false;
    }
  }

  // Random short names over an alphabet of separators, dots, spaces,
  // colons, look-alikes, reserved characters and unpaired surrogates.
  std::u16string alphabet = u"ab. \\/:\uff0e\uff3c\u2215\u2024\u00e9*?<>|\"\t";
  alphabet += {char16_t{0xd800}, char16_t{0xdc00}};  // unpaired surrogates
  for (int i = 0; i < 1200; ++i) {
    const Seed &seed = seeds[random.below(seeds.size())];
    std::u16string name;
    for (std::size_t k = 0, length = 1 + random.below(16); k < length; ++k) name += alphabet[random.below(alphabet.size())];
    add("random names", compress(renamed(seed, random.below(seed.records.size()), name)));
  }

  // A main program path beyond 1023 characters, and a target directory so
  // long that a file path passes 4095.
  {
    Bytes main = payload_writer::encode_record_header(name_of_length(1023), 4, payload_writer::stored_checksum(bytes_of("main")));
    append(&main, bytes_of("main"));
    append(&main, seeds[0].layout.list);
    add("name lengths", compress(main), Expect::long_main_path)->keeps_main = false;
    // Below a target of over 3000 characters the main program's path
    // passes 1023 however short its name; a long name passes 4095 first.
    for (std::size_t length : {10, 1000, 1023}) {
      Bytes list = payload_writer::encode_record_header(name_of_length(length), 4, payload_writer::stored_checksum(bytes_of("main")));
      append(&list, bytes_of("main"));
      append(&list, seeds[0].layout.list);
      Variant *const variant = add("name lengths", compress(list), length < 1000 ? Expect::long_main_path : Expect::long_target);
      variant->long_target = true;
      variant->keeps_main = false;
    }
  }

  // Declared windows: every window descriptor over raw blocks of valid
  // records, then content sizes in the single-segment form.
  Bytes const &records = seeds[0].layout.list;
  for (int descriptor = 0; descriptor < 256; ++descriptor) {
    HandFrame frame(static_cast<std::uint8_t>(descriptor));
    frame.raw(records, true);
    // A block may not be larger than the window.
    std::uint64_t const window = descriptor_window(static_cast<std::uint8_t>(descriptor));
    add("declared windows", frame.bytes,
        window <= (1ull << 27) && window >= records.size() ? Expect::unpacked : Expect::decode_error);
  }
  for (int field : {1, 2, 4, 8}) {
    for (std::uint64_t size : {std::uint64_t{records.size()}, std::uint64_t{records.size() - 1},
                               std::uint64_t{records.size() + 1}, std::uint64_t{1} << 27, (std::uint64_t{1} << 27) + 1,
                               std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
      if ((field == 1 && size > 255) || (field == 2 && (size < 256 || size > 65791)) ||
          (field == 4 && size > 0xffffffffull))
        continue;
      HandFrame frame(field, size);
      frame.raw(records, true);
      add("declared windows", frame.bytes, size > (1ull << 27) ? Expect::decode_error : Expect::anything);
    }
  }
  // Content larger than the window: the whole window is in use. The record
  // is zeros, so the checksum is known.
  for (int log : {20, 24, 27}) {
    std::uint64_t const window = 1ull << log;
    std::uint64_t const size = 2 * window + 12345;
    Bytes const zero_block(131072, 0);
    uLong crc = crc32_z(0, nullptr, 0);
    for (std::uint64_t left = size; left > 0;) {
      std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zero_block.size()));
      crc = crc32_z(crc, zero_block.data(), n);
      left -= n;
    }
    HandFrame frame(static_cast<std::uint8_t>((log - 10) << 3));
    frame.raw(payload_writer::encode_record_header(u"zeros.bin", size, static_cast<std::uint32_t>(crc)), false);
    frame.zeros(size);
    frame.raw(payload_writer::encode_end_record(), true);
    Variant *const variant = add("declared windows", frame.bytes, Expect::unpacked);
    variant->heavy = true;
  }

  // Streams that are not zstd at all, or frames behind skippable ones.
  for (int i = 0; i < 300; ++i) {
    Bytes junk = variant_bytes(random.below(600), random.next());
    if (i % 2 == 0) junk.insert(junk.begin(), {0x28, 0xb5, 0x2f, 0xfd});
    add("garbage", std::move(junk))->keeps_main = i % 3 != 0;
  }
  for (int i = 0; i < 40; ++i) {
    std::uint32_t const size = i % 4 == 0 ? 0xffffffffu : static_cast<std::uint32_t>(random.below(64));
    Bytes skippable = {static_cast<std::uint8_t>(0x50 + (i % 16)), 0x2a, 0x4d, 0x18};
    for (int k = 0; k < 4; ++k) skippable.push_back(static_cast<std::uint8_t>(size >> (8 * k)));
    append(&skippable, variant_bytes(i % 4 == 0 ? 100 : size, static_cast<std::uint64_t>(i)));
    append(&skippable, seeds[0].frame);
    add("skippable frames", std::move(skippable));
  }
  return variants;
}

/// The largest window that the frames of `stream` declare, as far as their
/// headers can be read; the decoder allocates no more than that.
std::uint64_t declared_window(const Bytes &stream) {
  std::uint64_t largest = 0;
  for (std::size_t at = 0; at < stream.size();) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, stream.data() + at, stream.size() - at) != 0) break;
    if (header.frameType == ZSTD_frame) largest = std::max<std::uint64_t>(largest, header.windowSize);
    size_t const length = ZSTD_findFrameCompressedSize(stream.data() + at, stream.size() - at);
    if (ZSTD_isError(length)) break;
    at += length;
  }
  return std::min<std::uint64_t>(largest, 1ull << 27);
}

// ---------------------------------------------------------------- running

/// A run with output captured and the peak working set polled while the
/// program lives (Wine reports no counters of a process that has ended).
struct MeasuredRun {
  RunResult result;
  std::uint64_t peak = 0;
};

constexpr DWORD not_created = 0xdead;

DWORD WINAPI read_pipe(void *parameter) {
  auto *const pair = static_cast<std::pair<HANDLE, std::string *> *>(parameter);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pair->first, buffer, sizeof buffer, &got, nullptr) && got > 0) pair->second->append(buffer, got);
  return 0;
}

MeasuredRun run_measured_once(const std::wstring &program, const std::vector<std::wstring> &arguments,
                              const std::vector<std::pair<std::wstring, std::wstring>> &variables, DWORD timeout_ms,
                              bool poll) {
  MeasuredRun run;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  CreatePipe(&out_read, &out_write, &inherit, 0);
  CreatePipe(&err_read, &err_write, &inherit, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = quote_argument(program);
  for (const std::wstring &argument : arguments) line += L" " + quote_argument(argument);
  // The environment of this process with the variables set.
  std::wstring environment;
  wchar_t *const block = GetEnvironmentStringsW();
  for (const wchar_t *entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    bool replaced = false;
    for (const auto &variable : variables)
      replaced = replaced || _wcsnicmp(entry, (variable.first + L"=").c_str(), variable.first.size() + 1) == 0;
    if (!replaced) environment += std::wstring(entry) + L'\0';
  }
  FreeEnvironmentStringsW(block);
  for (const auto &[name, value] : variables) environment += name + L"=" + value + L'\0';
  environment += L'\0';
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process = {};
  BOOL const created = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                      environment.data(), nullptr, &startup, &process);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!created) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    run.result.exit_code = not_created;
    return run;
  }
  CloseHandle(process.hThread);
  std::pair<HANDLE, std::string *> out_pair{out_read, &run.result.out}, err_pair{err_read, &run.result.err};
  HANDLE const readers[2] = {CreateThread(nullptr, 0, read_pipe, &out_pair, 0, nullptr),
                             CreateThread(nullptr, 0, read_pipe, &err_pair, 0, nullptr)};
  DWORD const start = GetTickCount();
  // Each poll costs a request to the Wine server: only where asked for.
  while (WaitForSingleObject(process.hProcess, poll ? 10 : timeout_ms) == WAIT_TIMEOUT) {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters))
      run.peak = std::max<std::uint64_t>(run.peak, counters.PeakWorkingSetSize);
    if (!poll || GetTickCount() - start > timeout_ms) {
      run.result.timed_out = true;
      TerminateProcess(process.hProcess, 259);
      WaitForSingleObject(process.hProcess, 10000);
      break;
    }
  }
  GetExitCodeProcess(process.hProcess, &run.result.exit_code);
  CloseHandle(process.hProcess);
  if (WaitForMultipleObjects(2, readers, TRUE, 10000) != WAIT_OBJECT_0) {
    CancelSynchronousIo(readers[0]);
    CancelSynchronousIo(readers[1]);
    WaitForMultipleObjects(2, readers, TRUE, 5000);
  }
  for (HANDLE h : {readers[0], readers[1], out_read, err_read}) CloseHandle(h);
  return run;
}

/// Under heavy load Wine now and then fails to create a process; that is
/// no outcome of the variant, so the start is tried again.
MeasuredRun run_measured(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         const std::vector<std::pair<std::wstring, std::wstring>> &variables, DWORD timeout_ms,
                         bool poll) {
  MeasuredRun run;
  for (int attempt = 0; attempt < 4; ++attempt) {
    run = run_measured_once(program, arguments, variables, timeout_ms, poll);
    if (run.result.exit_code != not_created) break;
    Sleep(200);
  }
  return run;
}


// --------------------------------------------------------------- outcomes

struct Outcome {
  std::string kind;     // "unpacked", "child started", "refused: …", or "BAD: …"
  std::string message;  // the one error line
  std::uint64_t probe_peak = 0;
};

/// The kind of a failure message, by its fixed beginning.
std::string message_kind(const std::string &line) {
  static const std::pair<const char *, const char *> kinds[] = {
      {"Error, couldn't decode attached data.", "decode"},
      {"Error, couldn't find attached data header.", "header"},
      {"Error, attached data holds an unsafe file name", "unsafe name"},
      {"Error, attached data holds a file name longer than 1023", "name too long"},
      {"Error, target path for", "target path too long"},
      {"Error, main program path", "main program path too long"},
      {"Error, failed to open", "open for writing"},
      {"Error, couldn't unpack file", "unpack"},
      {"Error, couldn't allocate memory.", "memory"},
      {"Error, couldn't launch child", "launch child"}};
  for (const auto &[prefix, kind] : kinds)
    if (line.rfind(prefix, 0) == 0) return kind;
  return "unknown message";
}

std::size_t count_of(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

Outcome classify(RunResult result, bool from_probe) {
  Outcome outcome;
  if (from_probe) {
    std::size_t const at = result.out.rfind("probe peak: ");
    if (at != std::string::npos) {
      outcome.probe_peak = std::stoull(result.out.substr(at + 12));
      result.out.erase(at);
    }
  }
  if (result.timed_out) {
    outcome.kind = "BAD: hang";
    return outcome;
  }
  if (from_probe && result.exit_code == 0 && result.err.empty() && result.out.rfind("main: ", 0) == 0 &&
      count_of(result.out, "\n") == 1) {
    outcome.kind = "unpacked";
    return outcome;
  }
  if (!from_probe && result.out.rfind("command line: ", 0) == 0) {
    outcome.kind = result.exit_code == 0 && result.err.empty() ? "child started" : "BAD: child failed";
    return outcome;
  }
  std::string const text = result.out + result.err;
  if (result.exit_code == 2 && (result.out.empty() || result.err.empty()) && text.rfind("Error, ", 0) == 0 &&
      count_of(text, "Error, ") == 1 && text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
    outcome.message = text;
    outcome.kind = "refused: " + message_kind(text);
    if (outcome.kind == "refused: unknown message") outcome.kind = "BAD: unknown message";
    // One line, except the system's text of an error code, which ends
    // with a line break of its own.
    if (count_of(text, "\r\n") != 1 && text.find("([Error ") == std::string::npos) outcome.kind = "BAD: several lines";
    return outcome;
  }
  char code[32];
  snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result.exit_code));
  outcome.kind = std::string("BAD: exit code ") + code;
  return outcome;
}

/// Whether `outcome` is what the variant allows.
bool as_expected(const Variant &variant, const Outcome &outcome, bool from_probe, std::string *why) {
  if (outcome.kind.rfind("BAD", 0) == 0) {
    *why = outcome.kind;
    return false;
  }
  std::string const success = from_probe ? "unpacked" : variant.keeps_main ? "child started" : "refused: launch child";
  std::string wanted;
  switch (variant.expect) {
    case Expect::anything: return true;
    case Expect::unpacked: wanted = success; break;
    case Expect::decode_error: wanted = "refused: decode"; break;
    case Expect::unsafe_name: {
      wanted = "refused: unsafe name";
      std::wstring const name(variant.name.begin(), variant.name.end());
      std::string const message = "Error, attached data holds an unsafe file name '" + utf8(name) + "'.\r\n";
      if (outcome.kind == wanted && outcome.message != message) {
        *why = "message " + outcome.message + " instead of " + message;
        return false;
      }
      break;
    }
    case Expect::long_name: wanted = "refused: name too long"; break;
    case Expect::long_target: wanted = "refused: target path too long"; break;
    case Expect::long_main_path: wanted = "refused: main program path too long"; break;
  }
  if (outcome.kind == wanted) return true;
  *why = outcome.kind + " instead of " + wanted + (outcome.message.empty() ? "" : ": " + outcome.message);
  return false;
}

/// The files around a target directory, which no run may change.
struct Sandbox {
  fs::path root;
  fs::path target;
  std::map<std::wstring, Bytes> sentinels;

  Sandbox(const fs::path &directory, const fs::path &target_directory) : root(directory), target(target_directory) {
    fs::path const parent = target.parent_path();
    for (const fs::path &file : {root / L"outer.txt", parent / L"side.txt", parent / L"up.txt", parent / L"x",
                                 parent / L"sibling\\s.txt", root / L"lead.txt", parent / L"x.txt"}) {
      Bytes const content = bytes_of("sentinel " + utf8(file.wstring()));
      write_file(file, content);
      sentinels[file.wstring()] = content;
    }
  }

  /// What changed outside the target; empty when nothing did. Walked with
  /// the system's calls: the C runtime's directory functions stumble over
  /// the odd names that variants make.
  std::string check() const {
    std::string changes;
    std::map<std::wstring, bool> seen;
    walk(root.wstring(), &changes, &seen);
    for (const auto &[path, content] : sentinels)
      if (!seen.count(path)) changes += "removed " + utf8(path) + "; ";
    return changes;
  }

 private:
  void walk(const std::wstring &directory, std::string *changes, std::map<std::wstring, bool> *seen) const {
    if (directory == target.wstring()) return;
    WIN32_FIND_DATAW found;
    HANDLE const search = FindFirstFileW((L"\\\\?\\" + directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
      std::wstring const name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring const path = directory + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        walk(path, changes, seen);
        continue;
      }
      if (name == L"payload.bin" || fs::path(name).extension() == L".exe") continue;
      auto const sentinel = sentinels.find(path);
      if (sentinel == sentinels.end()) {
        *changes += "new file " + utf8(path) + "; ";
        continue;
      }
      (*seen)[path] = true;
      if (read_file(path) != sentinel->second) *changes += "changed " + utf8(path) + "; ";
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
};

struct Tally {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, int>> outcomes;  // family -> kind -> count
  std::vector<std::string> failures;
  int runs = 0;
  void add(const std::string &family, const std::string &kind, const std::string &failure) {
    std::lock_guard<std::mutex> lock(mutex);
    ++outcomes[family][kind];
    ++runs;
    if (!failure.empty() && failures.size() < 40) failures.push_back(failure);
  }
  void print(const char *title) {
    printf("%s: %d runs\n", title, runs);
    for (const auto &[family, kinds] : outcomes) {
      int total = 0;
      for (const auto &[kind, count] : kinds) total += count;
      printf("  %-18s %6d:", family.c_str(), total);
      for (const auto &[kind, count] : kinds) printf("  %s %d", kind.c_str(), count);
      printf("\n");
    }
  }
};

constexpr std::uint64_t memory_margin = 8u << 20;

/// The probe's peak over a few seed runs: what the process needs before
/// any window.
std::uint64_t base_peak(const fs::path &directory, const std::vector<Seed> &seeds) {
  std::uint64_t peak = 0;
  for (const Seed &seed : seeds) {
    Bytes stream = stand_in_frame();
    append(&stream, seed.frame);
    write_file(directory / L"payload.bin", payload_writer::wrap_container(stream));
    RunOptions options;
    options.timeout_ms = 30000;
    RunResult const result = run_process((build_directory() / L"probe.exe").wstring(),
                                         {L"unpack", (directory / L"payload.bin").wstring(), (directory / L"t").wstring()}, options);
    peak = std::max(peak, classify(result, true).probe_peak);
    remove_tree((directory / L"t").wstring());
  }
  return peak;
}

// The variants run in shards, each a test process of its own: one process
// starts only so many children a second under Wine, so shards run side by
// side. Shard k takes the variants whose index leaves k modulo the count.
constexpr std::size_t shards = 4;

class HostilePayloads : public testing::TestWithParam<std::size_t> {};

TEST_P(HostilePayloads, EveryVariantIsRefusedWithOneLineOrUnpacksInsideItsTarget) {
  std::size_t const shard = GetParam();
  std::vector<Seed> const seeds = make_seeds();
  std::vector<Variant> const variants = make_variants(seeds);
  ASSERT_GE(variants.size(), 10000u);
  fs::path const base_directory = fresh_directory(L"hostile-base");
  std::uint64_t const base = base_peak(base_directory, seeds);
  ASSERT_GT(base, 0u) << "the probe reports no peak working set";
  printf("%zu variants, shard %zu of %zu; the probe's peak working set over the seeds: %llu KiB\n", variants.size(),
         shard, shards,
         static_cast<unsigned long long>(base >> 10));

  Tally probe_tally, launcher_tally;
  std::atomic<std::size_t> next{shard};
  std::atomic<std::uint64_t> largest_over_window{0};
  unsigned const workers = 4;
  auto work = [&](unsigned worker) {
    fs::path const worker_root = fresh_directory(L"hostile-" + std::to_wstring(shard) + L"-" + std::to_wstring(worker));
    fs::path const root = worker_root / L"p";
    // A target below a short root, and one whose path is over 3000
    // characters, so that names reach the 4095-character limit.
    fs::path const short_target = root / L"box\\target";
    fs::path long_target = root / L"box";
    for (int i = 0; i < 16; ++i) long_target /= std::wstring(200, static_cast<wchar_t>(L'a' + i));
    long_target /= L"target";
    Sandbox const sandbox(root, short_target);
    fs::path const launcher_temp = worker_root / L"l";
    std::wstring const launcher_id = std::to_wstring(GetCurrentProcessId()) + L"0" + std::to_wstring(shard) + std::to_wstring(worker);
    fs::path const launcher_target = launcher_temp / L"korbix-launcher-tests" / launcher_id;
    Sandbox const launcher_sandbox(launcher_temp, launcher_target);
    for (std::size_t index = next.fetch_add(shards); index < variants.size(); index = next.fetch_add(shards)) {
      const Variant &variant = variants[index];
      std::string const label = "variant " + std::to_string(index) + " (" + variant.family + ")";
      Bytes const body = variant.made();
      Bytes stream = variant.keeps_main ? stand_in_frame() : Bytes();
      append(&stream, body);
      write_file(root / L"payload.bin", payload_writer::wrap_container(stream));
      fs::path const target = variant.long_target ? long_target : short_target;
      MeasuredRun const run = run_measured((build_directory() / L"probe.exe").wstring(),
                                           {L"unpack", (root / L"payload.bin").wstring(), target.wstring()}, {},
                                           variant.heavy ? 240000 : 30000, false);
      Outcome const outcome = classify(run.result, true);
      std::string why;
      std::string failure;
      if (!as_expected(variant, outcome, true, &why)) failure = label + ": " + why;
      std::uint64_t const window = declared_window(stream);
      std::uint64_t const limit = base + window + memory_margin;
      if (outcome.probe_peak > limit)
        failure += label + ": peak working set " + std::to_string(outcome.probe_peak) + " beyond " + std::to_string(limit);
      if (outcome.probe_peak > base + window) {
        std::uint64_t const over = outcome.probe_peak - base - window;
        for (std::uint64_t seen = largest_over_window; over > seen && !largest_over_window.compare_exchange_weak(seen, over);) {
        }
      }
      if (std::string const changes = sandbox.check(); !changes.empty()) failure += label + ": outside the target: " + changes;
      probe_tally.add(variant.family, outcome.kind, failure);
      remove_tree(short_target.wstring());
      remove_tree((root / L"box" / std::wstring(200, L'a')).wstring());

      // A sample, and every heavy variant, in the real launcher.
      if (index % 37 != 0 && !variant.heavy) continue;
      // A new file each time: the system may still hold the last one for a
      // moment after its process ended.
      fs::path const exe = worker_root / (L"launcher-" + std::to_wstring(index) + L".exe");
      Bytes launcher_stream = variant.keeps_main ? sample_app_frame() : Bytes();
      append(&launcher_stream, body);
      {
        // Wine's resource updating is not safe in threads of one process.
        static std::mutex updating;
        std::lock_guard<std::mutex> lock(updating);
        make_launcher(build_directory() / L"test_launcher.exe", exe, payload_writer::wrap_container(launcher_stream));
      }
      std::vector<std::wstring> arguments;
      // The child waits a moment, so that the launcher's memory can be read
      // while it waits for it.
      if (variant.heavy) arguments.push_back(L"--sleep-ms=1500");
      MeasuredRun const whole = run_measured(exe.wstring(), arguments,
                                             {{L"KORBIX_ONEFILE_PARENT", launcher_id},
                                              {L"TMP", launcher_temp.wstring()},
                                              {L"TEMP", launcher_temp.wstring()}},
                                             variant.heavy ? 240000 : 30000, variant.heavy);
      Outcome const launched = classify(whole.result, false);
      std::string launcher_failure;
      if (variant.long_target) {
        // The launcher's target is short: the record's name alone decides.
        if (launched.kind.rfind("BAD", 0) == 0) launcher_failure = label + " in the launcher: " + launched.kind;
      } else if (!as_expected(variant, launched, false, &why)) {
        launcher_failure = label + " in the launcher: " + why;
      }
      if (variant.heavy) {
        std::uint64_t const launcher_window = std::max(declared_window(launcher_stream), window);
        // The base of the launcher: the probe's plus the sample
        // application's frame, which is of no more than 1 MiB.
        std::uint64_t const launcher_limit = base + launcher_window + memory_margin + (1u << 20);
        printf("%s: window %llu KiB, launcher peak %llu KiB (limit %llu KiB), probe peak %llu KiB\n", label.c_str(),
               static_cast<unsigned long long>(window >> 10), static_cast<unsigned long long>(whole.peak >> 10),
               static_cast<unsigned long long>(launcher_limit >> 10),
               static_cast<unsigned long long>(outcome.probe_peak >> 10));
        if (whole.peak == 0) launcher_failure += label + ": no memory counters of the launcher were read; ";
        if (whole.peak > launcher_limit) launcher_failure += label + ": launcher peak " + std::to_string(whole.peak) + "; ";
      }
      if (std::string const changes = launcher_sandbox.check(); !changes.empty())
        launcher_failure += label + " in the launcher: outside the target: " + changes;
      launcher_tally.add(variant.family, launched.kind, launcher_failure);
      remove_tree(launcher_target.wstring());
      DeleteFileW(exe.c_str());
    }
  };
  std::vector<std::thread> threads;
  for (unsigned worker = 0; worker < workers; ++worker) threads.emplace_back(work, worker);
  for (std::thread &thread : threads) thread.join();

  probe_tally.print("probe unpack (the launcher's stream and extraction loop)");
  launcher_tally.print("whole launcher (sample, and the variants that use a whole window)");
  printf("largest peak beyond base + window: %llu KiB (margin %llu KiB)\n",
         static_cast<unsigned long long>(largest_over_window.load() >> 10),
         static_cast<unsigned long long>(memory_margin >> 10));
  for (const std::string &failure : probe_tally.failures) ADD_FAILURE() << failure;
  for (const std::string &failure : launcher_tally.failures) ADD_FAILURE() << failure;
  EXPECT_EQ(probe_tally.runs, static_cast<int>((variants.size() - shard + shards - 1) / shards));
}

INSTANTIATE_TEST_SUITE_P(Shards, HostilePayloads, testing::Range(std::size_t{0}, shards));

}  // namespace
