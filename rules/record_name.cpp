/*
 * Walks a name once, cutting it at the separators, and stops at the first unit or component that
 * breaks a rule; a component is tested for its last unit first, then its base name is held against
 * the device names.
 */
#include "rules/record_name.h"

#include "rules/ascii.h"

using ascii::equals_word;
using ascii::is_separator;

static bool is_port_number(char16_t c) {
  return (c >= u'0' && c <= u'9') || c == u'\u00b9' || c == u'\u00b2' || c == u'\u00b3';
}

/// Windows opens a device for these base names wherever they stand in a path.
static bool is_device_name(const char16_t *base, std::size_t length) {
  if (length == 3)
    return equals_word(base, 3, "CON") || equals_word(base, 3, "PRN") || equals_word(base, 3, "AUX") ||
           equals_word(base, 3, "NUL");
  if (length == 4 && is_port_number(base[3]))
    return equals_word(base, 3, "COM") || equals_word(base, 3, "LPT");
  return equals_word(base, length, "CONIN$") || equals_word(base, length, "CONOUT$");
}

static bool component_is_safe(const char16_t *component, std::size_t length) {
  if (length == 0) return false;
  char16_t const last = component[length - 1];
  if (last == u'.' || last == u' ') return false;
  // The base ends at the first dot, less the spaces before it: "aux .tar.gz" has that dot at 4 and
  // gives base 3, a device name.
  std::size_t base = 0;
  while (base < length && component[base] != u'.') ++base;
  while (base > 0 && component[base - 1] == u' ') --base;
  return !is_device_name(component, base);
}

bool record_name_is_safe(const char16_t *name, std::size_t length) {
  if (length == 0 || is_separator(name[0])) return false;
  std::size_t start = 0;
  // The loop runs one step past the last unit so that the final component is checked too. A
  // trailing separator fails there: "a\" reaches i = 2 with start = 2, an empty component.
  for (std::size_t i = 0; i <= length; ++i) {
    if (i < length && (name[i] == u':' || record_name_unit_is_control(name[i]))) return false;
    if (i == length || is_separator(name[i])) {
      if (!component_is_safe(name + start, i - start)) return false;
      start = i + 1;
    }
  }
  return true;
}
