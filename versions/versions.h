// The versions of one app side by side: the trees that one stored target
// template gives where only its varying part differs, for the same company
// and product. Each tree that a listed start left current has a record of
// the launcher's own beside it, "<target>.korbix-version", naming its
// family and what it holds; only a folder with such a record is ever taken
// for a version. A new or incomplete tree is seeded from the family's
// current versions by hard link (a copy where links fail), so that an
// update writes only what changed. A template of {PID} or {TIME} gives a
// tree per run: those trees are a family too, each run seeded from the
// others, as a new version is.
//
// The record, little-endian:
//
//   "KTV1" | u32 count | u64 list hash | u64 data length
//   | u32 units, the family (UTF-16) | u32 units, the target's path (UTF-16)
//   | count x (u64 size, u32 stored CRC-32, u32 units, the name (UTF-16))
//   | u32 CRC-32 of all before
//
// The family is the template with its varying part left open, the company
// and the product; the list hash, count and data length name the payload,
// as the tree's stamp does (extract/tree_stamp.h), so that a later start
// can hold the tree against its own stamp.
#pragma once

#include "extract/extract.h"

/// Whether `target_template` (expanded to `target_directory`) makes a
/// family: below {CACHE_DIR}, {HOME} or {TEMP}, with {VERSION} in its last
/// component and nowhere else, or {PID} or {TIME} there and nowhere else
/// (a tree per run), or the automatic target
/// ({CACHE_DIR}\korbix-onefile\NAME-<8 hex digits>). A portable target
/// ({PROGRAM_DIR}, {PROGRAM_BASE}) never does, nor one whose last
/// component holds {VERSION} beside {PID} or {TIME}
/// (rules/version_family.h). Names the family for versions_seed and
/// versions_record.
bool versions_find_family(const char16_t *target_directory, const char16_t *target_template, const char16_t *company,
                          const char16_t *product);

/// Puts in place, in `tree` (whose files in use and folders
/// extract_listed_check has looked at), every file that is not current and
/// whose size and CRC-32 a current file of another version of the family
/// holds, under any name: current by that version's own stamp, as a warm
/// start checks, and found through real folders only. Each is a hard link
/// (a copy where links fail) made under a temporary name, read back and
/// renamed into place only when its length and CRC-32 match its record.
/// Marks each current and takes its stamp entry. Gives how many it put.
size_t versions_seed(const char16_t *target_directory, const ListedTree &tree);

/// Writes the tree's record once the tree is current (verified, renamed
/// over the old one), when the start changed anything or there is none:
/// `list_bytes` at `data` is the record list's whole frame, `data_length`
/// the data's length. A record that cannot be written is left out.
void versions_record(const char16_t *target_directory, const ListedTree &tree, const unsigned char *data,
                     size_t list_bytes, uint64_t data_length);

#ifdef _WIN32
// For the callers that still hold wchar_t text, the same units on Windows;
// these go once those callers are UTF-16.
inline const char16_t *versions_utf16(const wchar_t *text) { return reinterpret_cast<const char16_t *>(text); }
inline bool versions_find_family(const wchar_t *target_directory, const wchar_t *target_template,
                                 const wchar_t *company, const wchar_t *product) {
  return versions_find_family(versions_utf16(target_directory), versions_utf16(target_template),
                              versions_utf16(company), versions_utf16(product));
}
inline size_t versions_seed(const wchar_t *target_directory, const ListedTree &tree) {
  return versions_seed(versions_utf16(target_directory), tree);
}
inline void versions_record(const wchar_t *target_directory, const ListedTree &tree, const unsigned char *data,
                            size_t list_bytes, uint64_t data_length) {
  versions_record(versions_utf16(target_directory), tree, data, list_bytes, data_length);
}
#endif
