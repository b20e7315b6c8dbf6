// The configuration that the packer stores in a launcher exe, as a data
// resource beside the payload (RT_RCDATA, id 28, neutral language):
//
//   "KCFG" | u16 LE format version (1) | u16 LE fields stored
//   | for every stored field, in the order of the bits:
//       u16 LE units, units x u16 LE (UTF-16, no zero unit)
//   | u32 LE CRC-32 of everything in front of it
//
// Bit 0 is the target directory template, bit 1 the company, bit 2 the
// product, bit 3 the version text, bit 4 the launch options: option words
// separated by single spaces (see options_read). A field that is not stored
// keeps the value compiled into the launcher (no options for bit 4). Nothing
// may follow the CRC-32. Format version 1 gained bit 4 later: a
// configuration without it reads as it always did.
//
// The rules for the stored values live here too, so that the packer and the
// launcher refuse the same ones. Portable code without system calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/capacities.h"

namespace config_format {

inline constexpr uint16_t resource_type = 10;  // RT_RCDATA
inline constexpr uint16_t resource_id = 28;
inline constexpr uint16_t resource_language = 0;

inline constexpr unsigned char magic[4] = {'K', 'C', 'F', 'G'};
inline constexpr uint16_t format_version = 1;

enum Field { target_field, company_field, product_field, version_field, options_field, field_count };

/// Code units a stored field may have, terminator included, as the
/// launcher's buffers hold them.
inline constexpr size_t field_capacity[field_count] = {path_capacity, config_name_capacity, config_name_capacity,
                                                       config_name_capacity, config_name_capacity};

inline constexpr size_t fixed_size = sizeof magic + 2 + 2 + 4;  // magic, version, fields, CRC-32

enum Status {
  sound,
  damaged,        // cut short, a wrong checksum, a length out of bounds, bytes left over
  newer_format,   // a format version other than the one this code reads
};

/// The stored fields, pointing into the resource (unaligned UTF-16LE).
struct Parsed {
  bool stored[field_count];
  const unsigned char *units[field_count];
  size_t length[field_count];  // code units, without a terminator
};

/// Checks the `length` bytes at `data` and finds the stored fields: each
/// from 1 unit to its capacity less one, none with a zero unit.
Status parse(const unsigned char *data, size_t length, Parsed *parsed);

/// Why a target directory template is refused, or template_fine.
enum TemplateProblem {
  template_fine,
  template_too_long,         // more than max_path_units units, as written or below its root as it expands
  template_open_token,       // a '{' not closed, or a '{' inside a token
  template_stray_brace,      // a '}' outside a token
  template_unknown_token,    // not one of the tokens that paths/expand.cpp knows
  template_not_below_folder, // no root: {CACHE_DIR}, {HOME}, {TEMP} or {PROGRAM_DIR} and a backslash, or
                             // {PROGRAM_BASE} and a suffix that begins with neither a letter, a digit nor '$'
  template_token_below,      // below the root, a token other than {COMPANY} {PRODUCT} {VERSION} {PID} {TIME}
  template_bad_character,    // a character Windows does not allow in a name, or a control character
  template_forward_slash,    // a '/': the launcher makes directories at '\' only
  template_bad_component,    // below the root, a component of literal text that is empty, ends in a dot or
                             // a space, or is a device name
  template_bad_value,        // below the root, a component with a token that, with the token's value,
                             // is no such name (or the value holds a separator or a forbidden character)
};

/// The values the name tokens take as the template expands, by field
/// (company_field, product_field, version_field; the target's entry is not
/// read). A null text is a value the caller does not know: it is checked
/// as a plain name. {PID} and {TIME} are digits, checked as the one digit
/// that could complete a device name (COM1).
struct TemplateValues {
  const char16_t *text[field_count];
  size_t length[field_count];
};

/// The units [start, end) of the template that make the component found
/// at fault (the whole template for a fault of its form).
struct TemplateSpot {
  size_t start;
  size_t end;
};

/// Applies the rule for a stored template: it names a directory below one of
/// the user's own folders or beside the exe, and every component below that
/// root, as it expands with `values`, is a name that stays there. `spot`
/// (may be null) gets where the fault lies.
TemplateProblem template_problem(const char16_t *text, size_t length, const TemplateValues &values,
                                 TemplateSpot *spot);

/// True when `text` may be stored as a company or product name (the
/// version block takes any such text): 1 to 255 units, no control
/// character. Whether it can also name a directory is the template's
/// check, where its token is used.
bool text_is_storable(const char16_t *text, size_t length);

enum VersionProblem {
  version_fine,
  version_shape,  // not four decimal numbers separated by dots
  version_range,  // a number above 65535
};

/// Reads a version text: four decimal numbers of one to five digits,
/// separated by dots, each from 0 to 65535; `numbers` gets them.
VersionProblem version_problem(const char16_t *text, size_t length, uint16_t numbers[4]);

/// The launch options, as bits of the value options_read gives.
enum Option : unsigned {
  option_error_box = 1u << 0,      // "error-box": failures also shown in a message box when nothing reads them
  option_check_content = 1u << 1,  // "check-content": a warm start checks content, not stamps
  option_progress = 1u << 2,       // "progress": a window with a bar while a long unpacking writes
};

/// The word of each option, in the order the packer writes them.
inline constexpr const char *option_words[] = {"error-box", "check-content", "progress"};
inline constexpr unsigned option_count = sizeof option_words / sizeof option_words[0];

/// The option with a value, written last: "keep-versions=N" (N from 0 to
/// 65535, one to five digits without a leading zero) or
/// "keep-versions=all", how many other versions of the target's family a
/// start keeps. Its bit in the value options_read gives:
inline constexpr unsigned option_keep_versions = 1u << option_count;
inline constexpr const char keep_versions_word[] = "keep-versions=";
/// The value of keep-versions=all.
inline constexpr unsigned keep_all_versions = 0xffffffffu;

/// The value of the keep-versions option in a field that options_read
/// takes; false when the field has none.
bool options_keep_versions(const char16_t *text, size_t length, unsigned *keep);

/// Reads an options field: known words, each at most once, separated by
/// single spaces, none at the start or end. `options` gets their bits.
/// False for any other text (an unknown word among them): the launcher
/// refuses the stored configuration then, as for any bad value.
bool options_read(const char16_t *text, size_t length, unsigned *options);

}  // namespace config_format
