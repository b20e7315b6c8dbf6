// Expansion of path templates: literal text with {NAME} tokens.
#pragma once

#include <stddef.h>

/// Expands `template_text` into `output`, which holds `capacity` UTF-16
/// units, terminator included. Tokens (names match regardless of ASCII case):
///   {TEMP} {HOME} {CACHE_DIR}   system folders; separators at the end of
///                               the output are trimmed after them
///   {PROGRAM}                   the launcher's full path
///   {PROGRAM_BASE}              the same without a final ".exe"
///   {PROGRAM_DIR}               the same cut at its last separator
///   {PID}                       KORBIX_ONEFILE_PARENT, else this process id
///   {TIME}                      KORBIX_ONEFILE_START, else the current time,
///                               which is then stored in that variable
///                               (a variable counts only in the form a launcher
///                               writes, an optional '-' and ASCII digits;
///                               any other value counts as unset)
///   {COMPANY} {PRODUCT} {VERSION}  the names given to expand_use_names: the
///                               launcher's configuration, stored by the
///                               packer, else compiled into its build
/// The separator is the system's (os/environment.h): '\' on Windows.
/// A '}' outside a token is literal; a '{' that the next '}' does not close (another
/// '{' or the end comes first) gives nothing (rules/template_pieces.h).
/// Gives false for an unknown or empty name, a system folder that cannot be
/// had, or text that does not fit; the output is then of no use. Never
/// writes past `capacity`.
bool expand_path_template(char16_t *output, const char16_t *template_text, size_t capacity);

/// Gives the values of {COMPANY}, {PRODUCT} and {VERSION} (zero-terminated,
/// kept, not copied) to every later expansion; until it is called those
/// tokens cannot be expanded. The launcher calls it once, with its
/// configuration, so that this folder depends on no layer above it.
void expand_use_names(const char16_t *company, const char16_t *product, const char16_t *version);

/// Capacity of the text of a process id, terminator included.
constexpr int process_id_capacity = 40;

/// The process id of the launcher in decimal, without leading zeros.
void format_process_id(char16_t *text);

#ifdef _WIN32
// For the callers that still hold wchar_t text, the same units on Windows;
// these go once those callers are UTF-16.
inline bool expand_path_template(wchar_t *output, const wchar_t *template_text, size_t capacity) {
  return expand_path_template(reinterpret_cast<char16_t *>(output), reinterpret_cast<const char16_t *>(template_text),
                              capacity);
}
inline void expand_use_names(const wchar_t *company, const wchar_t *product, const wchar_t *version) {
  expand_use_names(reinterpret_cast<const char16_t *>(company), reinterpret_cast<const char16_t *>(product),
                   reinterpret_cast<const char16_t *>(version));
}
inline void format_process_id(wchar_t *text) { format_process_id(reinterpret_cast<char16_t *>(text)); }
#endif
