// The packer's failures: one type per layer, each carrying one line of
// text.
//
// - pe::Error, the format layer: bytes that break the rules of their
//   format. The executable and its resource tree (pe/), the version
//   block (version_block), the stored configuration (read_stored_config)
//   and the payload container as verify reads it (payload_check, which
//   hands the text on as its result's problem). The text says what is
//   wrong, not in which file: the reader is given bytes, not a file.
// - packer::InputError, the input layer: what the packer was given (the
//   folder and its files, the launcher, an option's value, the icon file,
//   the output path) cannot make a sound exe, or the system refuses a step
//   of writing it. The text names the file or the option. A step that meets
//   a pe::Error in a file it names passes it on as an InputError with the
//   file's name in front.
// - payload_writer::Error (payload/payload_writer.h), the compression
//   layer below both, shared with the tests and benchmarks.
//
// korbix-pack prints each as one line, "korbix-pack: error: ..." (for the
// compression layer "... compression failed: ..."), and exits with 2. What
// list and verify find wrong in a built exe they were able to read (its
// payload, its stored configuration, its checksum) is their result, not an
// error: one line, and exit code 1.
#pragma once

#include <stdexcept>

namespace pe {

/// The bytes are not a PE32+ x64 executable this tool can rewrite, or they
/// or a resource in them are damaged; the text says what is wrong.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pe

namespace packer {

/// Bad input: the text names the file or the option and says what is wrong.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace packer
