// Reading a payload container back, as the launcher would: for listing
// the records of a built exe and for verifying it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "payload/payload_writer.h"

namespace packer {

/// A record's name, size and stored CRC-32, as its header in the data or
/// the record list gives them: the one type the writer lists records in.
using payload_writer::ListedRecord;

struct CheckResult {
  std::uint64_t records = 0;
  std::uint64_t content_bytes = 0;
  std::uint64_t decoded_bytes = 0;
  bool listed = false;  // the payload carries a record list, and it matched
  std::uint32_t frames = 0;  // data frames in the list's table (0: no table)
  std::string problem;  // empty: the container is sound
};

/// Decodes the whole container and checks its fields (magic, the four zero
/// bytes, the trailer), the frames (decodable, nothing left over), every
/// record (name rules, size, CRC-32; the first one a program Windows x64
/// can start, pe::ProgramHeaders), the names as a set and the end
/// record; where a record list stands in front of the data, it must be
/// sound and match the records one for one, and every frame of its table
/// must lie, end and state its content size as the table says. `each` sees every record
/// header as it is decoded, then `content` every piece of its content, in
/// order. Stops at the first problem.
CheckResult check_payload(std::span<const std::uint8_t> container,
                          const std::function<void(const ListedRecord &)> &each = {},
                          const std::function<void(std::span<const std::uint8_t>)> &content = {});

struct ListedRecords {
  std::optional<std::vector<ListedRecord>> records;  // none: the payload has no record list
  std::string problem;                             // the container or its list is damaged
};

/// The record list of a container, read without decoding anything.
ListedRecords read_listed_records(std::span<const std::uint8_t> container);

}  // namespace packer
