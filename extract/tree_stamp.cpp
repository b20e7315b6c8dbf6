/*
 * Remembers in one file beside the target folder how each unpacked file looked, so that a later
 * start can compare looks instead of contents. tree_stamp_identify comes first: it fixes the
 * stamp's path and the identity that tree_stamp_load demands and tree_stamp_write stores, and
 * until it succeeds both do nothing. Loading fills the shared entry table, callers read and change
 * it through tree_stamp_entries, and writing encodes it from there. All loads and the encoder
 * share one static byte buffer, so these calls must not overlap between threads.
 */
#include "extract/tree_stamp.h"

#include <string.h>
#include <zlib.h>

#include "base/capacities.h"
#include "base/text16.h"
#include "extract/tree_file.h"
#include "os/files.h"
#include "rules/little_endian.h"
#include "rules/payload_format.h"

static constexpr unsigned char stamp_marker[4] = {'K', 'T', 'S', '2'};
// 32 bytes: marker at 0, count at 4, list hash at 8, data length at 16, target hash at 24.
// load_stamp reads by these offsets and encode_stamp writes in this order, so a change of layout
// must touch both.
static constexpr size_t header_bytes = 4 + 4 + 8 + 8 + 8;
// 36 bytes, packed without padding: the reference time starts at 28, right after the 4 attribute
// bytes at 24.
static constexpr size_t entry_bytes = 8 + 8 + 8 + 4 + 8;
static constexpr size_t stamp_capacity = header_bytes + tree_stamp_capacity * entry_bytes + 4;
static constexpr char16_t stamp_suffix[] = u".korbix-stamp";

// The 32 spare units take the suffix's 13 and the terminator.
static char16_t stamp_path[path_capacity + 32];
static unsigned char stamp_bytes[stamp_capacity];
static StampEntry entries[tree_stamp_capacity];

static uint32_t identity_count;
static uint64_t identity_list_hash;
static uint64_t identity_data_length;
static uint64_t identity_target_hash;

/// FNV-1a, 64 bits: tells payloads and targets apart, no defence against
/// a forger (who could as well write the files).
uint64_t tree_stamp_hash(const unsigned char *bytes, size_t length) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

bool tree_stamp_identify(const char16_t *target_directory, const unsigned char *list, size_t list_bytes,
                         uint32_t count, uint64_t data_length) {
  size_t const length = text16_length(target_directory);
  // Cleared before the checks, so that a refused target leaves no earlier path for a load or write
  // to use.
  stamp_path[0] = u'\0';
  if (length == 0 || length > max_path_units || count > tree_stamp_capacity) return false;
  // A target given with a trailing separator is refused too: the suffix would then name a file
  // inside the folder, not beside it.
  char16_t const last = target_directory[length - 1];
  // A root has no folder around it to hold the stamp.
  if (last == u'\\' || last == u'/' || last == u':') return false;
  text16_copy_units(stamp_path, target_directory, length);
  text16_copy(stamp_path + length, stamp_suffix);
  identity_count = count;
  identity_list_hash = tree_stamp_hash(list, list_bytes);
  identity_data_length = data_length;
  // Hashes the UTF-16 units as spelled, so the same folder given in other letter case does not
  // match its stamp.
  identity_target_hash =
      tree_stamp_hash(reinterpret_cast<const unsigned char *>(target_directory), length * sizeof(char16_t));
  return true;
}

// Two entries give 32 + 72 + 4 = 108 bytes. The result fits stamp_bytes only for counts up to
// tree_stamp_capacity, which both public entry points check first.
static size_t stamp_length(uint32_t count) { return header_bytes + count * entry_bytes + 4; }

/// Reads the whole stamp file at `path` if it is exactly `expected` bytes long.
static bool read_stamp_file(const char16_t *path, size_t expected) {
  OsFile const file = os_file_open(path, os_access_read, os_share_read, os_open_existing, os_open_sequential);
  if (!os_file_is_open(file)) return false;
  uint64_t size = 0;
  bool sound = os_file_size(file, &size) && size == expected;
  size_t done = 0;
  while (sound && done < expected) {
    uint32_t got = 0;
    uint32_t const want = static_cast<uint32_t>(expected - done < (1u << 20) ? expected - done : (1u << 20));
    // Without the test for zero bytes, a file cut short after its size was taken would keep this
    // loop running forever.
    sound = os_file_read(file, stamp_bytes + done, want, &got) && got > 0;
    done += got;
  }
  os_file_close(file);
  return sound && done == expected;
}

/// Reads the stamp at `path` into `into` when it is whole, its checksum
/// holds and it belongs to the payload and target named.
static bool load_stamp(const char16_t *path, uint32_t count, uint64_t list_hash, uint64_t data_length,
                       uint64_t target_hash, StampEntry *into) {
  size_t const expected = stamp_length(count);
  if (!read_stamp_file(path, expected)) return false;
  const unsigned char *at = stamp_bytes;
  // Covers everything before the last 4 bytes, which hold the checksum itself.
  uint32_t const crc = static_cast<uint32_t>(crc32_z(0, stamp_bytes, expected - 4));
  if (memcmp(at, stamp_marker, 4) != 0 || load_le32(stamp_bytes + expected - 4) != crc) return false;
  if (load_le32(at + 4) != count || load_le64(at + 8) != list_hash ||
      load_le64(at + 16) != data_length || load_le64(at + 24) != target_hash)
    return false;
  // Entries are copied only after every check has passed, so a refused stamp leaves `into`
  // untouched.
  at += header_bytes;
  for (uint32_t i = 0; i < count; ++i, at += entry_bytes) {
    into[i].size = load_le64(at);
    into[i].write_time = load_le64(at + 8);
    into[i].creation_time = load_le64(at + 16);
    into[i].attributes = load_le32(at + 24);
    into[i].reference_time = load_le64(at + 28);
  }
  return true;
}

bool tree_stamp_load() {
  if (stamp_path[0] == u'\0') return false;
  return load_stamp(stamp_path, identity_count, identity_list_hash, identity_data_length, identity_target_hash,
                    entries);
}

// Works without tree_stamp_identify and leaves this tree's identity and entries alone; `into` must
// have room for `count` entries.
bool tree_stamp_load_other(const char16_t *target_directory, uint32_t count, uint64_t list_hash,
                           uint64_t data_length, StampEntry *into) {
  size_t const length = text16_length(target_directory);
  if (length == 0 || length > max_path_units || count > tree_stamp_capacity) return false;
  static char16_t other_path[path_capacity + 32];
  text16_copy_units(other_path, target_directory, length);
  text16_copy(other_path + length, stamp_suffix);
  uint64_t const target_hash =
      tree_stamp_hash(reinterpret_cast<const unsigned char *>(target_directory), length * sizeof(char16_t));
  return load_stamp(other_path, count, list_hash, data_length, target_hash, into);
}

StampEntry *tree_stamp_entries() { return entries; }

// With a window of 20 and a reference time of 1000, a write at 980 is not racy and one at 981 is:
// a write that recent could be followed by another showing the same time.
bool tree_stamp_is_racy(const StampEntry &entry) {
  return entry.write_time + tree_stamp_racy_window > entry.reference_time;
}

uint64_t tree_stamp_now() { return os_system_time(); }

StampEntry tree_stamp_query(const char16_t *path, uint64_t reference_time) {
  StampEntry entry = {};
  OsFileLook look;
  // A failed look gives an entry of zeros, its reference time included, not the one passed in.
  if (!os_path_look(path, &look)) return entry;
  entry.size = look.size;
  entry.write_time = look.write_time;
  entry.creation_time = look.creation_time;
  entry.attributes = look.attributes;
  entry.reference_time = reference_time;
  return entry;
}

/// Stores `value` in `bytes` little-endian bytes at `at`; gives what follows.
static unsigned char *put(unsigned char *at, uint64_t value, int bytes) {
  store_le(at, value, bytes);
  return at + bytes;
}

static size_t encode_stamp() {
  unsigned char *at = stamp_bytes;
  memcpy(at, stamp_marker, 4);
  at = put(at + 4, identity_count, 4);
  at = put(at, identity_list_hash, 8);
  at = put(at, identity_data_length, 8);
  at = put(at, identity_target_hash, 8);
  for (uint32_t i = 0; i < identity_count; ++i) {
    at = put(at, entries[i].size, 8);
    at = put(at, entries[i].write_time, 8);
    at = put(at, entries[i].creation_time, 8);
    at = put(at, entries[i].attributes, 4);
    at = put(at, entries[i].reference_time, 8);
  }
  size_t const length = static_cast<size_t>(at - stamp_bytes);
  // The checksum is stored as zlib gives it, and its 4 bytes are not part of `length` until the
  // return.
  put(at, static_cast<uint32_t>(crc32_z(0, stamp_bytes, length)), 4);
  return length + 4;
}

// Failures stay silent: a temporary that failed takes no more bytes, and placing it then leaves
// the earlier stamp as it was.
void tree_stamp_write() {
  if (stamp_path[0] == u'\0') return;
  size_t const length = encode_stamp();
  // The same verified write as the tree's files: nothing at a name that
  // another process could have planted is opened or written through.
  TreeFile file = tree_file_create_temporary();
  tree_file_write(&file, stamp_bytes, length);
  tree_file_place(&file, stamp_path, length, payload_format::stored_crc(static_cast<uint32_t>(crc32_z(0, stamp_bytes, length))));
}
