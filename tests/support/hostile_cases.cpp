#include "tests/support/hostile_cases.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "tests/support/frames.h"
#ifdef _WIN32
#include "tests/support/test_launcher.h"
#include "tests/support/text.h"
#endif

namespace test_support::hostile {

using payload_writer::Record;

namespace {

#ifndef _WIN32
// The few text helpers the variants use, where tests/support/text.h (which
// also holds the system's error texts) is not built.
Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }
std::u16string u16(const std::wstring &ascii) { return std::u16string(ascii.begin(), ascii.end()); }
#endif

/// Content of the seeds and of garbage: runs of chance and counting bytes
/// of this length.
constexpr std::size_t variant_run = 2048;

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

}  // namespace

const Bytes &stand_in_frame() {
  static Bytes const frame = main_frame(bytes_of("a stand-in for the main program"));
  return frame;
}

Bytes probe_stream(const Variant &variant, const Bytes &body) {
  Bytes stream = variant.keeps_main ? stand_in_frame() : Bytes();
  append(&stream, body);
  return stream;
}

#ifdef _WIN32
const Bytes &sample_app_frame() {
  static Bytes const frame = main_frame(sample_app());
  return frame;
}
#endif

std::vector<Seed> make_seeds() {
  std::vector<Seed> seeds(4);
  seeds[0].label = "small_tree";
  seeds[0].records = {{u"data\\greeting.txt", bytes_of("hello")},
                      {u"lib\\a\\b.bin", pseudo_random(3000, 1, variant_run)},
                      {u"empty.txt", {}},
                      {u"donn\u00e9es\\\U0001F600.txt", bytes_of("non-ASCII")},
                      {u"z.txt", bytes_of("last")}};
  seeds[1].label = "one_large";
  seeds[1].records = {{u"data\\large.bin", pseudo_random(140000, 2, variant_run)}, {u"after.txt", bytes_of("after")}};
  seeds[2].label = "many_small";
  for (int i = 0; i < 40; ++i)
    seeds[2].records.push_back({u16(L"d" + std::to_wstring(i % 4) + L"\\e" + std::to_wstring(i % 3) + L"\\f" +
                                    std::to_wstring(i) + L".txt"),
                                pseudo_random(static_cast<std::size_t>(10 + i * 7), static_cast<std::uint64_t>(i), variant_run)});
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

namespace {

/// Payloads with a record list in front of the data, sound and damaged in
/// every way the list can be: each is refused with one line, or the list is
/// passed over and the data alone decides. The list must follow the magic,
/// so these carry their main program in the data.
template <typename Add>
void add_record_list_variants(const std::vector<Seed> &seeds, Add add) {
  Bytes const main_content = bytes_of("main");
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    const Seed &seed = seeds[s];
    Bytes records = payload_writer::encode_record_header(u"app.exe", main_content.size(),
                                                         payload_writer::stored_checksum(main_content));
    append(&records, main_content);
    append(&records, seed.layout.list);
    Bytes const data = compress(records);
    std::vector<payload_writer::ListedRecord> sound = {
        {u"app.exe", main_content.size(), payload_writer::stored_checksum(main_content)}};
    for (const payload_writer::Record &record : seed.records)
      sound.push_back({record.name, record.content.size(), payload_writer::stored_checksum(record.content)});
    auto listed = [&](const std::vector<payload_writer::ListedRecord> &list, const Bytes &frame_bytes = {}) {
      Bytes body = frame_bytes.empty() ? payload_writer::encode_record_list_v1(list) : frame_bytes;
      append(&body, data);
      return body;
    };
    auto add_listed = [&](Bytes body, Expect expect = Expect::anything) {
      Variant *const variant = add("record lists", std::move(body), expect);
      variant->keeps_main = false;
      return variant;
    };
    add_listed(listed(sound));
    Bytes const frame = payload_writer::encode_record_list_v1(sound);
    // Damaged frames: another marker, a wrong checksum, cut short with its
    // size told or untold, a size past the payload.
    for (std::size_t at : {std::size_t{8}, std::size_t{11}, frame.size() - 1, frame.size() / 2}) {
      Bytes damaged = frame;
      damaged[at] ^= 0x20;
      add_listed(listed(sound, damaged));
    }
    for (std::size_t keep : {std::size_t{9}, std::size_t{20}, frame.size() - 3}) {
      Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(keep));
      add_listed(listed(sound, cut));
      std::uint32_t const told = static_cast<std::uint32_t>(keep - 8);
      for (int k = 0; k < 4; ++k) cut[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(told >> (8 * k));
      add_listed(listed(sound, cut));
    }
    Bytes too_long = frame;
    for (int k = 0; k < 4; ++k) too_long[4 + static_cast<std::size_t>(k)] = 0xff;
    add_listed(listed(sound, too_long));
    // Sound frames whose list disagrees with the data: other names, sizes,
    // checksums, counts; and names that may not be unpacked at all.
    std::size_t const last = sound.size() - 1;
    std::vector<std::function<void(std::vector<payload_writer::ListedRecord> &)>> const changes = {
        [&](auto &l) { l[last].name += u"x"; },
        [&](auto &l) { l[last].name[0] = static_cast<char16_t>(l[last].name[0] ^ 0x20); },
        [&](auto &l) { l[0].size = ~0ull; },
        [&](auto &l) { l[last].size = 1ull << 62; },
        [&](auto &l) { l[last].stored_crc ^= 0x80000000u; },
        [&](auto &l) { l.pop_back(); },
        [&](auto &l) { l.push_back(l[last]); },
        [&](auto &l) { l.erase(l.begin()); },
        [&](auto &l) { l.clear(); },
        [&](auto &l) { std::swap(l[0], l[last]); }};
    for (const auto &change : changes) {
      std::vector<payload_writer::ListedRecord> list = sound;
      change(list);
      add_listed(listed(list));
    }
    for (const std::u16string name : {u"data\\nul", u"..\\up.txt", u"C:\\x", u"a\\b.", u"lpt\u00b2.txt"}) {
      std::vector<payload_writer::ListedRecord> list = sound;
      list[s % 2 == 0 ? last : 0].name = name;
      add_listed(listed(list), Expect::unsafe_name)->name = name;
    }
  }
}

}  // namespace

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
    Bytes const frame = raw_frame(static_cast<std::uint8_t>(descriptor), records);
    // A block may not be larger than the window.
    std::uint64_t const window = descriptor_window(static_cast<std::uint8_t>(descriptor));
    add("declared windows", frame,
        window <= (1ull << 27) && window >= records.size() ? Expect::unpacked : Expect::decode_error);
  }
  for (int field : {1, 2, 4, 8}) {
    for (std::uint64_t size : {std::uint64_t{records.size()}, std::uint64_t{records.size() - 1},
                               std::uint64_t{records.size() + 1}, std::uint64_t{1} << 27, (std::uint64_t{1} << 27) + 1,
                               std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
      if ((field == 1 && size > 255) || (field == 2 && (size < 256 || size > 65791)) ||
          (field == 4 && size > 0xffffffffull))
        continue;
      add("declared windows", concat({single_segment_header(field, size), raw_blocks(records, true)}), size > (1ull << 27) ? Expect::decode_error : Expect::anything);
    }
  }
  // Content larger than the window: the whole window is in use. The record
  // is zeros, so the checksum is known.
  for (int log : {20, 24, 27}) {
    std::uint64_t const window = 1ull << log;
    std::uint64_t const size = 2 * window + 12345;
    Bytes const frame =
        concat({frame_header(static_cast<std::uint8_t>((log - 10) << 3)),
                raw_blocks(payload_writer::encode_record_header(u"zeros.bin", size, crc_of_zeros(size)), false),
                zero_blocks(size), raw_blocks(payload_writer::encode_end_record(), true)});
    Variant *const variant = add("declared windows", frame, Expect::unpacked);
    variant->heavy = true;
  }

  // Streams that are not zstd at all, or frames behind skippable ones.
  for (int i = 0; i < 300; ++i) {
    Bytes junk = pseudo_random(random.below(600), random.next(), variant_run);
    if (i % 2 == 0) junk.insert(junk.begin(), {0x28, 0xb5, 0x2f, 0xfd});
    add("garbage", std::move(junk))->keeps_main = i % 3 != 0;
  }
  for (int i = 0; i < 40; ++i) {
    std::uint32_t const size = i % 4 == 0 ? 0xffffffffu : static_cast<std::uint32_t>(random.below(64));
    Bytes skippable = {static_cast<std::uint8_t>(0x50 + (i % 16)), 0x2a, 0x4d, 0x18};
    for (int k = 0; k < 4; ++k) skippable.push_back(static_cast<std::uint8_t>(size >> (8 * k)));
    append(&skippable, pseudo_random(i % 4 == 0 ? 100 : size, static_cast<std::uint64_t>(i), variant_run));
    append(&skippable, seeds[0].frame);
    add("skippable frames", std::move(skippable));
  }
  add_record_list_variants(seeds, add);
  return variants;
}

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

namespace {

/// What `stream` decodes to, as far as it decodes (with the launcher's
/// largest window) and up to `most` bytes; `whole` says whether it
/// decoded to its end within that.
Bytes decoded_part(const Bytes &stream, std::size_t most, bool *whole) {
  Bytes out;
  ZSTD_DCtx *const context = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 27);
  ZSTD_inBuffer in = {stream.data(), stream.size(), 0};
  std::vector<std::uint8_t> buffer(1 << 17);
  *whole = false;
  while (out.size() < most) {
    ZSTD_outBuffer piece = {buffer.data(), buffer.size(), 0};
    std::size_t const left = ZSTD_decompressStream(context, &piece, &in);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(piece.pos));
    if (ZSTD_isError(left)) break;
    if (in.pos == in.size && piece.pos < piece.size) {
      *whole = true;
      break;
    }
  }
  ZSTD_freeDCtx(context);
  return out;
}

/// The names of the records that `list` holds whole, read as the launcher
/// reads them: a name of UTF-16 units up to a zero one (an empty name ends
/// the list), a size, a checksum, the content.
std::vector<std::u16string> record_names(const Bytes &list) {
  std::vector<std::u16string> names;
  std::size_t at = 0;
  while (true) {
    std::u16string name;
    for (; at + 1 < list.size(); at += 2) {
      char16_t const unit = static_cast<char16_t>(list[at] | (list[at + 1] << 8));
      if (unit == 0) break;
      name += unit;
    }
    if (at + 1 >= list.size()) {
      if (!name.empty()) names.push_back(name);  // cut short: still a name the launcher may have read
      break;
    }
    at += 2;
    if (name.empty()) break;
    names.push_back(name);
    if (at + 12 > list.size()) break;
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= std::uint64_t{list[at + static_cast<std::size_t>(i)]} << (8 * i);
    at += 12;
    if (size > list.size() - at) break;
    at += static_cast<std::size_t>(size);
  }
  return names;
}

}  // namespace

bool depends_on_windows(const Variant &variant, const Bytes &stream, const std::vector<Seed> &seeds) {
  if (variant.heavy || variant.family == "seed" || variant.family == "record lists") return true;
  std::set<std::u16string> known = {u"app.exe"};
  for (const Seed &seed : seeds)
    for (const payload_writer::Record &record : seed.records) known.insert(record.name);
  bool whole = false;
  Bytes const decoded = decoded_part(stream, 16u << 20, &whole);
  if (!whole && decoded.size() >= (16u << 20)) return true;
  for (const std::u16string &name : record_names(decoded))
    if (!known.count(name)) return true;
  return false;
}

}  // namespace test_support::hostile
