// The two forms of a payload that the tests run their tables in: plain,
// without the record list, as every launcher reads it, and listed, with
// the list in front of the data, as the packer writes it by default. A
// listed start checks the files in place first and writes on threads of
// its own, so a case can end differently in the two forms; a table then
// gives the outcome of each form in its row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "payload/payload_writer.h"
#include "tests/support/content.h"

namespace test_support {

enum class Form { plain, listed };

inline constexpr Form both_forms[] = {Form::plain, Form::listed};

std::string form_name(Form form);
void PrintTo(Form form, std::ostream *os);

/// A payload of `records` as the packer compresses it. In the listed form
/// the data is cut into frames of at most 64 KiB, so that a tree of a few
/// hundred KiB takes several frames and decodes on several threads, as a
/// large one does with the packer's default frames.
Bytes payload_of(const std::vector<payload_writer::Record> &records, Form form);

/// A payload of `records` at a low level: quick to make. The listed form
/// has the packer's default frames.
Bytes fast_payload(const std::vector<payload_writer::Record> &records, Form form = Form::plain);

/// A record with a stored checksum chosen by the test, which may be wrong.
struct RawRecord {
  std::u16string name;
  Bytes content;
  std::uint32_t stored;
};

/// A record whose stored checksum is the right one.
RawRecord raw(std::u16string name, Bytes content);

/// A payload of `records` with their stored checksums as given; in the
/// listed form the list holds the same checksums, as in payload_of.
Bytes raw_payload(const std::vector<RawRecord> &records, Form form = Form::plain);

/// A listed start writes on threads of its own only when it has at least
/// this many files to write (or megabytes by the eight); fewer it writes
/// itself.
inline constexpr std::size_t writer_threads_from = 32;

/// Appends writer_threads_from small files below "fill\", so that a
/// listed start that finds none of them in place starts its writer
/// threads, whatever else it finds.
void add_fillers(std::vector<payload_writer::Record> *records);

/// Whether `name` is one of the files that add_fillers adds.
bool is_filler(const std::wstring &name);

}  // namespace test_support
