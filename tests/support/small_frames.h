// Frame options that cut a test's few hundred kilobytes into several
// independent frames, as the packer cuts a large payload, so that the
// tests meet the frame table and the parallel decode without large trees.
// Header only: the native tests use it too.
#pragma once

#include "payload/payload_writer.h"

namespace test_support {

/// Frames of at most 64 KiB of records, at least four of 16 KiB where the
/// stream is long enough, at zstd level 3 (quick to make).
inline payload_writer::FrameOptions small_frames() {
  payload_writer::FrameOptions options;
  options.level = 3;
  options.max_frame_bytes = 64 << 10;
  options.min_frame_bytes = 16 << 10;
  return options;
}

}  // namespace test_support
