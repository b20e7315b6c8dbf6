// Hostile payloads: variants of valid payloads, made from a fixed seed
// corpus and a fixed random seed, so that any failure can be replayed by its
// index, each with what it is expected to end with. The test that runs them
// is tests/hostile_payload_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "payload/payload_writer.h"
#include "tests/support/content.h"

namespace test_support::hostile {

/// The decoded records after the main program, with where each field lies.
struct Layout {
  Bytes list;  // records and the end record
  struct Fields {
    std::size_t name, size, checksum, content, end;
  };
  std::vector<Fields> records;
};

struct Seed {
  const char *label;
  std::vector<payload_writer::Record> records;  // after the main program
  Layout layout;
  Bytes frame;
};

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

/// The seed corpus: four record lists of different shapes, each with its frame.
std::vector<Seed> make_seeds();

/// Every variant of `seeds`, always the same and in the same order. They
/// refer to `seeds`, which must outlive them.
std::vector<Variant> make_variants(const std::vector<Seed> &seeds);

/// The main program's record, a frame of its own, in front of the variants
/// that keep it: a stand-in (for the probe) or the sample application (for
/// the launcher).
const Bytes &stand_in_frame();
#ifdef _WIN32
const Bytes &sample_app_frame();
#endif

/// The whole stream of `variant` in the probe, its body made as `body`:
/// the stand-in main program's frame, when it keeps one, then the body.
Bytes probe_stream(const Variant &variant, const Bytes &body);

/// Whether the outcome of `variant`, whose whole stream is `stream`, may
/// depend on Windows' own rules, so that it runs under Wine in full: it
/// measures the working set of a whole window (heavy), is a seed (whose
/// names are long and beyond ASCII), takes names from a record list too,
/// or holds a record name that no seed holds, which the system may take in
/// its own way (case, reserved and short names, separators, characters
/// its file system refuses, lengths). A variant whose names are all the
/// seeds' unpacks them as a seed does: it runs natively, and under Wine in
/// a sample.
bool depends_on_windows(const Variant &variant, const Bytes &stream, const std::vector<Seed> &seeds);

/// The largest window that the frames of `stream` declare, as far as their
/// headers can be read; the decoder allocates no more than that.
std::uint64_t declared_window(const Bytes &stream);

}  // namespace test_support::hostile
