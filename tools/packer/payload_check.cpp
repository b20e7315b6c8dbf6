#include "tools/packer/payload_check.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rules/little_endian.h"
#include "rules/payload_format.h"
#include "rules/record_list.h"
#include "tools/packer/errors.h"
#include "tools/packer/name_rules.h"
#include "tools/packer/pe/program_headers.h"
#include "tools/packer/text.h"

namespace packer {

namespace {

/// The decoded record list, pulled in exact amounts from the frames.
class Decoded {
 public:
  explicit Decoded(std::span<const std::uint8_t> frames)
      : stream_(ZSTD_createDStream()), input_{frames.data(), frames.size(), 0}, buffer_(ZSTD_DStreamOutSize()) {
    if (stream_ == nullptr) throw pe::Error("cannot create a zstd decoder");
    // The launcher decodes with zstd's default window limit.
    ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, static_cast<int>(payload_format::max_window_log));
  }
  ~Decoded() { ZSTD_freeDStream(stream_); }
  Decoded(const Decoded &) = delete;
  Decoded &operator=(const Decoded &) = delete;

  /// Hands out exactly `n` bytes to `use`, in pieces.
  template <typename F>
  void take(std::uint64_t n, F use, const char *what) {
    while (n > 0) {
      if (pos_ == end_ && !refill()) throw pe::Error(std::string("the record list ends early (in ") + what + ")");
      std::size_t const k = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
      use(std::span<const std::uint8_t>(buffer_.data() + pos_, k));
      pos_ += k;
      n -= k;
      total_ += k;
    }
  }

  std::uint64_t number(int bytes, const char *what) {
    std::uint8_t field[8];
    std::size_t got = 0;
    take(static_cast<std::uint64_t>(bytes), [&](auto data) {
      std::memcpy(field + got, data.data(), data.size());
      got += data.size();
    }, what);
    return load_le(field, bytes);
  }

  /// True when no decoded byte is left and every frame has ended.
  bool at_end() {
    if (pos_ != end_) return false;
    while (input_.pos < input_.size || !frame_done_) {
      if (!refill()) break;
      if (pos_ != end_) return false;
    }
    return pos_ == end_ && input_.pos == input_.size && frame_done_;
  }

  std::uint64_t total() const { return total_; }

 private:
  bool refill() {
    if (input_.pos == input_.size && frame_done_) return false;
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    std::size_t const result = ZSTD_decompressStream(stream_, &output, &input_);
    if (ZSTD_isError(result)) throw pe::Error(std::string("the compressed data is damaged: ") + ZSTD_getErrorName(result));
    frame_done_ = result == 0;
    pos_ = 0;
    end_ = output.pos;
    if (end_ == 0 && input_.pos == input_.size && !frame_done_) throw pe::Error("the compressed data ends inside a frame");
    return end_ > 0 || !(input_.pos == input_.size && frame_done_);
  }

  ZSTD_DStream *stream_;
  ZSTD_inBuffer input_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  bool frame_done_ = false;
  std::uint64_t total_ = 0;
};

std::string shown_record(std::size_t index, const std::u16string &name) {
  return "record " + std::to_string(index + 1) + " (" + utf8_from_utf16(name) + ")";
}

std::string shown_record(std::size_t index, const std::vector<std::u16string> &names) {
  return shown_record(index, names[index]);
}

RecordInfo listed_record(const record_list::Entry &entry) {
  RecordInfo record;
  for (std::size_t u = 0; u < entry.units; ++u) record.name.push_back(record_list::name_unit(entry, u));
  record.size = entry.size;
  record.stored_crc = entry.stored_crc;
  return record;
}

/// The list in front of the data, its entries decoded where they are stored
/// compressed.
struct List {
  record_list::Found found;
  std::vector<std::uint8_t> entries;  // the decoded entries of a packed list
};

constexpr std::size_t max_list_entries = std::size_t{1} << 28;

/// The list in front of `data`, when there is one; a damaged one fails.
std::optional<List> find_list(std::span<const std::uint8_t> data) {
  List list;
  list.found = record_list::find(data.data(), data.size());
  if (list.found.status == record_list::absent) return std::nullopt;
  if (list.found.status == record_list::packed) {
    // Far beyond any list the packer writes: not decoded.
    if (list.found.entries_bytes > max_list_entries)
      throw pe::Error("the record list in front of the data is damaged (its entries would take " +
                   std::to_string(list.found.entries_bytes) + " bytes)");
    list.entries.resize(list.found.entries_bytes);
    list.found = record_list::unpack(list.found, list.entries.data());
  }
  if (list.found.status != record_list::sound)
    throw pe::Error("the record list in front of the data is damaged (cut short, inconsistent or with a wrong checksum)");
  return list;
}

std::vector<RecordInfo> records_of(const record_list::Found &found) {
  std::vector<RecordInfo> records(found.count);
  const unsigned char *at = found.entries;
  for (RecordInfo &record : records) {
    record_list::Entry entry;
    at = record_list::read_entry(at, &entry);
    record = listed_record(entry);
  }
  return records;
}

/// The records of the list in front of the data, when there is one.
std::optional<std::vector<RecordInfo>> listed_records(std::span<const std::uint8_t> data) {
  std::optional<List> const list = find_list(data);
  if (!list) return std::nullopt;
  return records_of(list->found);
}

/// Every frame of the table lies where it says, ends where it says and
/// states the content size it gives; the last one ends the data.
void check_frame_table(std::span<const std::uint8_t> data, const record_list::Found &found) {
  std::span<const std::uint8_t> const frames = data.subspan(found.frame_bytes);
  std::uint64_t end = 0;
  for (std::uint32_t f = 0; f < found.frames; ++f) {
    record_list::Frame const frame = record_list::read_frame(found, f);
    std::string const shown = "data frame " + std::to_string(f + 1) + " of the record list's table";
    if (frame.offset > frames.size() || frame.compressed > frames.size() - frame.offset)
      throw pe::Error(shown + " reaches past the data");
    const std::uint8_t *const at = frames.data() + frame.offset;
    std::size_t const length = static_cast<std::size_t>(frame.compressed);
    if (ZSTD_findFrameCompressedSize(at, length) != length) throw pe::Error(shown + " does not end where the table says");
    if (ZSTD_getFrameContentSize(at, length) != frame.content)
      throw pe::Error(shown + " does not state the content size the table gives");
    end = frame.offset + frame.compressed;
  }
  if (end != frames.size()) throw pe::Error("data follows the last frame of the record list's table");
}

void check_container(std::span<const std::uint8_t> c) {
  if (c.size() < payload_format::magic_size + payload_format::trailer_size)
    throw pe::Error("the payload is too short to be a container");
  if (std::memcmp(c.data(), payload_format::magic, payload_format::magic_size) != 0)
    throw pe::Error("the payload does not begin with KAY");
  std::size_t const zeros = c.size() - payload_format::trailer_size;
  if (load_le(c.data() + zeros, 4) != 0) throw pe::Error("the four bytes before the trailer are not zero");
  std::uint64_t const trailer = load_le(c.data() + c.size() - 8, 8);
  if (trailer != c.size() - 8)
    throw pe::Error("the trailer says " + std::to_string(trailer) + ", the container holds " +
                 std::to_string(c.size() - 8) + " bytes before it");
}

/// The compressed data: everything between the magic and the four zero bytes.
std::span<const std::uint8_t> data_of(std::span<const std::uint8_t> c) {
  return c.subspan(payload_format::magic_size, c.size() - payload_format::trailer_size - payload_format::magic_size);
}

void check_against_list(const RecordInfo &record, std::size_t index, const std::vector<RecordInfo> &listed) {
  std::string const shown = shown_record(index, record.name);
  if (index >= listed.size())
    throw pe::Error(shown + ": the record list ends after " + std::to_string(listed.size()) + " records");
  const RecordInfo &entry = listed[index];
  if (entry.name != record.name)
    throw pe::Error(shown + ": the record list names " + utf8_from_utf16(entry.name) + " here");
  if (entry.size != record.size || entry.stored_crc != record.stored_crc)
    throw pe::Error(shown + ": the record list gives another size or CRC-32");
}

}  // namespace

CheckResult check_payload(std::span<const std::uint8_t> c, const std::function<void(const RecordInfo &)> &each,
                          const std::function<void(std::span<const std::uint8_t>)> &content) {
  CheckResult result;
  try {
    check_container(c);
    std::optional<List> const front = find_list(data_of(c));
    std::optional<std::vector<RecordInfo>> const listed =
        front ? std::optional<std::vector<RecordInfo>>(records_of(front->found)) : std::nullopt;
    result.listed = listed.has_value();
    if (front && front->found.frame_table != nullptr) {
      check_frame_table(data_of(c), front->found);
      result.frames = front->found.frames;
    }
    Decoded list(data_of(c));
    std::vector<std::u16string> names;
    for (;;) {
      RecordInfo record;
      for (;;) {
        auto const unit = static_cast<char16_t>(list.number(2, "a name"));
        if (unit == 0) break;
        if (record.name.size() == payload_format::max_name_units)
          throw pe::Error("record " + std::to_string(result.records + 1) + " has a name of more than " +
                       std::to_string(payload_format::max_name_units) + " code units");
        record.name.push_back(unit);
      }
      if (record.name.empty()) break;  // the end record
      std::string const shown = shown_record(result.records, record.name);
      if (std::string const problem = name_problem(record.name); !problem.empty())
        throw pe::Error(shown + ": " + problem);
      record.size = list.number(8, "a size");
      if (result.records == 0 && record.size == 0) throw pe::Error(shown + ": the main program is empty");
      record.stored_crc = static_cast<std::uint32_t>(list.number(4, "a CRC-32"));
      if (listed) check_against_list(record, result.records, *listed);
      if (each) each(record);
      std::uint32_t crc = 0;
      pe::ProgramHeaders headers;
      list.take(record.size, [&](auto data) {
        crc = static_cast<std::uint32_t>(crc32_z(crc, data.data(), static_cast<z_size_t>(data.size())));
        if (result.records == 0) headers.add(data);
        if (content) content(data);
      }, "the content of a file");
      crc = payload_format::stored_crc(crc);
      if (crc != record.stored_crc) {
        char text[80];
        std::snprintf(text, sizeof text, ": CRC-32 of the content is %08x, the record says %08x", crc,
                      record.stored_crc);
        throw pe::Error(shown + text);
      }
      if (std::string const problem = headers.problem(); result.records == 0 && !problem.empty())
        throw pe::Error(shown + ": the main program is not a program Windows x64 can start: " + problem);
      ++result.records;
      result.content_bytes += record.size;
      names.push_back(std::move(record.name));
    }
    if (listed && listed->size() != names.size())
      throw pe::Error("the record list holds " + std::to_string(listed->size()) + " records, the data " +
                   std::to_string(names.size()));
    if (names.empty()) throw pe::Error("the payload holds no files, not even a main program");
    if (auto const clash = find_name_clash(names))
      throw pe::Error(describe(*clash, shown_record(clash->first, names), shown_record(clash->second, names)));
    if (!list.at_end()) throw pe::Error("data follows the end record");
    result.decoded_bytes = list.total();
  } catch (const pe::Error &e) {
    result.problem = e.what();
  }
  return result;
}

ListedRecords read_listed_records(std::span<const std::uint8_t> container) {
  ListedRecords out;
  try {
    check_container(container);
    out.records = listed_records(data_of(container));
  } catch (const pe::Error &e) {
    out.problem = e.what();
  }
  return out;
}

}  // namespace packer
