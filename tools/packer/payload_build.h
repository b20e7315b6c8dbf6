// Building the payload container from the collected files, streamed: no
// more than one read buffer of input is in memory at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "payload/payload_writer.h"
#include "tools/packer/app_tree.h"

namespace packer {

/// Called now and then while compressing, with the bytes of the record
/// list fed to the compressor so far and their total.
using ProgressFunction = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct BuiltPayload {
  payload_writer::Bytes container;
  std::uint64_t input_bytes = 0;   // sum of the file sizes
  std::uint64_t list_bytes = 0;    // size of the decoded record list
  std::uint16_t main_subsystem = 0;  // the main program's PE Subsystem: pe::windows_gui or windows_console
};

/// Reads every file twice: once for its CRC-32, which its record header
/// carries before the content, and once into the compressor. Each read
/// opens the file anew, follows no link in its last component and reads
/// only once the open file is the one the walk found (FileEntry::id), a
/// regular file of the walked size. A file that cannot be read, or that
/// changed or was swapped since the walk, is an InputError; so is a main
/// program (the first file) that Windows x64 cannot start
/// (pe::ProgramHeaders). With
/// `with_record_list`, the names, sizes and checksums go in front of the
/// data as well, so that a launcher can check the files in place without
/// decoding.
BuiltPayload build_payload(const std::vector<FileEntry> &files, const payload_writer::FrameOptions &options,
                           bool with_record_list, const ProgressFunction &progress);

}  // namespace packer
