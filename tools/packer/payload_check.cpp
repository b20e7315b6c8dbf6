/*
 * Reads a payload container back and reports the first thing wrong with it. The outer bytes are
 * checked first, then the record list and its frame table if there is one. Only then is the data
 * decoded, a buffer at a time, into events that are checked record by record, against the list as
 * well where one exists. Checks below the two public functions throw pe::Error, which those
 * functions turn into the problem text of their result. The order matters: slicing out the data
 * relies on the container check, and reading the entries relies on the list being sound.
 */
#include "tools/packer/payload_check.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "rules/little_endian.h"
#include "rules/payload_format.h"
#include "rules/record_list.h"
#include "rules/record_stream.h"
#include "tools/packer/errors.h"
#include "tools/packer/name_rules.h"
#include "tools/packer/pe/program_headers.h"
#include "tools/packer/text.h"

namespace packer {

namespace {

/// What the record stream is cut short in, for its message.
const char *part_shown(record_stream::Part part) {
  switch (part) {
    case record_stream::in_name: return "a name";
    case record_stream::in_size: return "a size";
    case record_stream::in_checksum: return "a CRC-32";
    case record_stream::in_content: return "the content of a file";
    case record_stream::after_end: break;
  }
  return "the end record";
}

/// The decoded record stream, a buffer at a time from the frames.
class Decoded {
 public:
  // The decoder keeps a pointer into `frames` and copies nothing, so the container must outlive
  // this object.
  explicit Decoded(std::span<const std::uint8_t> frames)
      : stream_(ZSTD_createDStream()), input_{frames.data(), frames.size(), 0}, buffer_(ZSTD_DStreamOutSize()) {
    if (stream_ == nullptr) throw pe::Error("cannot create a zstd decoder");
    // The launcher decodes with zstd's default window limit.
    ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, static_cast<int>(payload_format::max_window_log));
  }
  ~Decoded() { ZSTD_freeDStream(stream_); }
  Decoded(const Decoded &) = delete;
  Decoded &operator=(const Decoded &) = delete;

  /// Reads up to the reader's next event, decoding as much as it takes.
  record_stream::Event next(record_stream::Reader *reader) {
    // refill() drops whatever is unread in buffer_, so it is called only once the reader asks for
    // more bytes. One refill may yield nothing, and the loop then simply asks again.
    for (;;) {
      const std::uint8_t *at = buffer_.data() + pos_;
      record_stream::Event const event = record_stream::next(reader, &at, buffer_.data() + end_);
      pos_ = static_cast<std::size_t>(at - buffer_.data());
      if (event != record_stream::needs_bytes) return event;
      if (!refill())
        throw pe::Error(std::string("the record list ends early (in ") + part_shown(reader->part) + ")");
    }
  }

  /// True when no decoded byte is left and every frame has ended.
  bool at_end() {
    if (pos_ != end_) return false;
    // All content may be out while the decoder has not yet taken in the end of the frame, or while
    // further frames follow. Decoding goes on until the input is used up; a byte that appears on
    // the way means there is data after the end record.
    while (input_.pos < input_.size || !frame_done_) {
      if (!refill()) break;
      if (pos_ != end_) return false;
    }
    return pos_ == end_ && input_.pos == input_.size && frame_done_;
  }

 private:
  // Replaces the buffer with the next decoded bytes. True means that bytes arrived or that another
  // call can still make progress, so true with an empty buffer is normal; false means that input
  // and last frame have both ended.
  bool refill() {
    if (input_.pos == input_.size && frame_done_) return false;
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    std::size_t const result = ZSTD_decompressStream(stream_, &output, &input_);
    if (ZSTD_isError(result)) throw pe::Error(std::string("the compressed data is damaged: ") + ZSTD_getErrorName(result));
    // zstd returns 0 only when a frame is completely decoded and flushed; other results that are
    // not errors mean that it expects more.
    frame_done_ = result == 0;
    pos_ = 0;
    end_ = output.pos;
    // With no input left and nothing put out, further calls could gain nothing, so a frame cut
    // short is reported here instead of being retried.
    if (end_ == 0 && input_.pos == input_.size && !frame_done_) throw pe::Error("the compressed data ends inside a frame");
    return end_ > 0 || !(input_.pos == input_.size && frame_done_);
  }

  ZSTD_DStream *stream_;
  ZSTD_inBuffer input_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  // Starts as false so that empty data still goes to the decoder and does not pass for a finished
  // frame.
  bool frame_done_ = false;
};

// Indexes count from zero and messages from one: index 0 is shown as "record 1 (...)".
std::string shown_record(std::size_t index, const std::u16string &name) {
  return "record " + std::to_string(index + 1) + " (" + utf8_from_utf16(name) + ")";
}

std::string shown_record(std::size_t index, const std::vector<std::u16string> &names) {
  return shown_record(index, names[index]);
}

// The name is copied unit by unit into a string of its own, so the record stays valid after the
// list's bytes are gone.
ListedRecord listed_record(const record_list::Entry &entry) {
  ListedRecord record;
  for (std::size_t u = 0; u < entry.units; ++u) record.name.push_back(record_list::name_unit(entry, u));
  record.size = entry.size;
  record.stored_crc = entry.stored_crc;
  return record;
}

/// The list in front of the data, its entries decoded where they are stored
/// compressed.
struct List {
  // May point into the container or into `entries`, so both must live as long as it is used. Move
  // a List rather than copy it: a copy's pointers could still lead to the first one's buffer.
  record_list::Found found;
  std::vector<std::uint8_t> entries;  // the decoded entries of a packed list
};

// 268,435,456 bytes. The size comes from the container itself, so it is compared with this before
// any memory is reserved for it.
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
  // Covers both ways here: a list stored plainly, and one whose status was just set anew by
  // unpacking.
  if (list.found.status != record_list::sound)
    throw pe::Error("the record list in front of the data is damaged (cut short, inconsistent or with a wrong checksum)");
  return list;
}

// Needs a sound list: read_entry is given no end to stop at, only the place of an entry, and
// returns the place of the next one.
std::vector<ListedRecord> records_of(const record_list::Found &found) {
  std::vector<ListedRecord> records(found.count);
  const unsigned char *at = found.entries;
  for (ListedRecord &record : records) {
    record_list::Entry entry;
    at = record_list::read_entry(at, &entry);
    record = listed_record(entry);
  }
  return records;
}

/// The records of the list in front of the data, when there is one.
std::optional<std::vector<ListedRecord>> listed_records(std::span<const std::uint8_t> data) {
  std::optional<List> const list = find_list(data);
  if (!list) return std::nullopt;
  return records_of(list->found);
}

/// Every frame of the table lies where it says, ends where it says and
/// states the content size it gives; the last one ends the data.
void check_frame_table(std::span<const std::uint8_t> data, const record_list::Found &found) {
  // Offsets in the table count from the first byte after the list, not from the start of the data.
  std::span<const std::uint8_t> const frames = data.subspan(found.list_bytes);
  std::uint64_t end = 0;
  for (std::uint32_t f = 0; f < found.frames; ++f) {
    record_list::Frame const frame = record_list::read_frame(found, f);
    std::string const shown = "data frame " + std::to_string(f + 1) + " of the record list's table";
    // Subtracting avoids a sum that could wrap around. With 100 bytes of frames, offset 90 and
    // length 20, the test is 20 > 10 and the frame is refused. The first half keeps the
    // subtraction from going below zero.
    if (frame.offset > frames.size() || frame.compressed > frames.size() - frame.offset)
      throw pe::Error(shown + " reaches past the data");
    const std::uint8_t *const at = frames.data() + frame.offset;
    std::size_t const length = static_cast<std::size_t>(frame.compressed);
    // For a damaged frame zstd returns an error code, a value near the top of size_t, which cannot
    // equal a length already known to fit in the data.
    if (ZSTD_findFrameCompressedSize(at, length) != length) throw pe::Error(shown + " does not end where the table says");
    if (ZSTD_getFrameContentSize(at, length) != frame.content)
      throw pe::Error(shown + " does not state the content size the table gives");
    end = frame.offset + frame.compressed;
  }
  // Without frames in the table `end` is still 0, so any data at all is refused.
  if (end != frames.size()) throw pe::Error("data follows the last frame of the record list's table");
}

void check_container(std::span<const std::uint8_t> c) {
  // Comes first because the reads below, and data_of later, count back from the end and would
  // leave the container if it were shorter.
  if (c.size() < payload_format::magic_size + payload_format::trailer_size)
    throw pe::Error("the payload is too short to be a container");
  if (std::memcmp(c.data(), payload_format::magic, payload_format::magic_size) != 0)
    throw pe::Error("the payload does not begin with KAY");
  std::size_t const zeros = c.size() - payload_format::trailer_size;
  if (load_le32(c.data() + zeros) != 0) throw pe::Error("the four bytes before the trailer are not zero");
  std::uint64_t const trailer = load_le64(c.data() + c.size() - 8);
  // The trailer holds the number of bytes in front of it: a container of 1000 bytes must end in
  // the value 992.
  if (trailer != c.size() - 8)
    throw pe::Error("the trailer says " + std::to_string(trailer) + ", the container holds " +
                 std::to_string(c.size() - 8) + " bytes before it");
}

/// The compressed data: everything between the magic and the four zero bytes.
std::span<const std::uint8_t> data_of(std::span<const std::uint8_t> c) {
  // Only for a container that passed check_container; in a shorter one the subtraction would wrap.
  return c.subspan(payload_format::magic_size, c.size() - payload_format::trailer_size - payload_format::magic_size);
}

void check_against_list(const ListedRecord &record, std::size_t index, const std::vector<ListedRecord> &listed) {
  std::string const shown = shown_record(index, record.name);
  // Catches a stream with more records than the list: with two entries, the third record has index
  // 2 and fails. The opposite case shows only after the end record, in check_payload.
  if (index >= listed.size())
    throw pe::Error(shown + ": the record list ends after " + std::to_string(listed.size()) + " records");
  const ListedRecord &entry = listed[index];
  if (entry.name != record.name)
    throw pe::Error(shown + ": the record list names " + utf8_from_utf16(entry.name) + " here");
  if (entry.size != record.size || entry.stored_crc != record.stored_crc)
    throw pe::Error(shown + ": the record list gives another size or CRC-32");
}

/// Every record of the stream as it is read: its name, size, CRC-32 and,
/// for the first one, its program headers; the list's entry, where a list
/// stands in front.
class RecordCheck {
 public:
  // Keeps references to all four arguments, so they must outlive the check. result_.records counts
  // finished records and therefore also serves as the index of the current one.
  RecordCheck(CheckResult &result, const std::optional<std::vector<ListedRecord>> &listed,
              const std::function<void(const ListedRecord &)> &each,
              const std::function<void(std::span<const std::uint8_t>)> &content)
      : result_(result), listed_(listed), each_(each), content_(content) {}

  /// Takes the reader's event; false once the end record is read.
  bool take(record_stream::Event event, const record_stream::Reader &reader) {
    switch (event) {
      case record_stream::name_too_long:
        throw pe::Error("record " + std::to_string(result_.records + 1) + " has a name of more than " +
                        std::to_string(payload_format::max_name_units) + " code units");
      case record_stream::name_read: name(reader); break;
      case record_stream::size_read: size(reader.size); break;
      case record_stream::header_read: header(reader.stored_crc); break;
      case record_stream::content_read: piece(std::span<const std::uint8_t>(reader.piece, reader.piece_bytes)); break;
      case record_stream::record_read: finish(); break;
      case record_stream::end_read: return false;
      case record_stream::needs_bytes: break;
    }
    return true;
  }

  std::vector<std::u16string> &names() { return names_; }

 private:
  void name(const record_stream::Reader &reader) {
    record_ = ListedRecord{};
    record_.name.assign(reader.name, reader.name_units);
    shown_ = shown_record(result_.records, record_.name);
    if (std::string const problem = name_problem(record_.name); !problem.empty())
      throw pe::Error(shown_ + ": " + problem);
  }

  void size(std::uint64_t size) {
    record_.size = size;
    // Only the first record must have content; later files may be empty.
    if (result_.records == 0 && size == 0) throw pe::Error(shown_ + ": the main program is empty");
  }

  void header(std::uint32_t stored_crc) {
    record_.stored_crc = stored_crc;
    // Compared before `each` is called, so a caller never sees a header that contradicts the list.
    if (listed_) check_against_list(record_, result_.records, *listed_);
    if (each_) each_(record_);
    // Reset here and not at the first piece, since an empty file may bring no piece; its CRC-32 is
    // then that of no bytes, 0.
    crc_ = 0;
  }

  void piece(std::span<const std::uint8_t> data) {
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, data.data(), static_cast<z_size_t>(data.size())));
    if (result_.records == 0) headers_.add(data);
    if (content_) content_(data);
  }

  void finish() {
    // The computed value goes through the same stored_crc conversion as the one the writer puts in
    // the header, so the two can be compared directly.
    std::uint32_t const crc = payload_format::stored_crc(crc_);
    if (crc != record_.stored_crc) {
      char text[80];
      std::snprintf(text, sizeof text, ": CRC-32 of the content is %08x, the record says %08x", crc,
                    record_.stored_crc);
      throw pe::Error(shown_ + text);
    }
    // headers_ is fed by the first record alone, so its verdict counts only there.
    if (std::string const problem = headers_.problem(); result_.records == 0 && !problem.empty())
      throw pe::Error(shown_ + ": the main program is not a program Windows x64 can start: " + problem);
    // Raised last, because the checks and messages above still use the old value as this record's
    // index.
    ++result_.records;
    result_.content_bytes += record_.size;
    names_.push_back(std::move(record_.name));
  }

  CheckResult &result_;
  const std::optional<std::vector<ListedRecord>> &listed_;
  const std::function<void(const ListedRecord &)> &each_;
  const std::function<void(std::span<const std::uint8_t>)> &content_;
  ListedRecord record_;
  std::string shown_;
  std::uint32_t crc_ = 0;
  pe::ProgramHeaders headers_;
  std::vector<std::u16string> names_;
};

}  // namespace

CheckResult check_payload(std::span<const std::uint8_t> c, const std::function<void(const ListedRecord &)> &each,
                          const std::function<void(std::span<const std::uint8_t>)> &content) {
  CheckResult result;
  // Only pe::Error becomes a problem text; other exceptions, such as std::bad_alloc, reach the
  // caller. After a problem the counts cover just the records finished before it.
  try {
    check_container(c);
    std::optional<List> const front = find_list(data_of(c));
    std::optional<std::vector<ListedRecord>> const listed =
        front ? std::optional<std::vector<ListedRecord>>(records_of(front->found)) : std::nullopt;
    // Set before any record is compared, so it stands for a matching list only when `problem`
    // stays empty.
    result.listed = listed.has_value();
    if (front && front->found.frame_table != nullptr) {
      check_frame_table(data_of(c), front->found);
      result.frames = front->found.frames;
    }
    // The decoder gets the data from its very start, list included, and runs through it in order
    // without using the frame table.
    Decoded stream(data_of(c));
    record_stream::Reader reader;
    record_stream::start(&reader);
    RecordCheck check(result, listed, each, content);
    while (check.take(stream.next(&reader), reader)) {
    }
    std::vector<std::u16string> const &names = check.names();
    if (listed && listed->size() != names.size())
      throw pe::Error("the record list holds " + std::to_string(listed->size()) + " records, the data " +
                   std::to_string(names.size()));
    if (names.empty()) throw pe::Error("the payload holds no files, not even a main program");
    if (auto const clash = find_name_clash(names))
      throw pe::Error(describe(*clash, shown_record(clash->first, names), shown_record(clash->second, names)));
    // Asked last, as it may decode further and so overwrite the buffer the reader has been working
    // on.
    if (!stream.at_end()) throw pe::Error("data follows the end record");
    result.decoded_bytes = reader.bytes;
  } catch (const pe::Error &e) {
    result.problem = e.what();
  }
  return result;
}

// Does not touch the data frames, so a result without a problem says nothing about the files'
// content. After a failure `records` is empty, as it is without a list; `problem` tells the two
// apart.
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
