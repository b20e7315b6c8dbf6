/*
 * Judges a name in one pass, component by component.
 */
#include "extract/record_name.h"

static bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool record_name_is_safe(const char16_t *name, std::size_t length) {
  if (length == 0 || is_separator(name[0])) return false;
  // Starts true so that an empty component, as in `a//b`, is refused.
  bool component_is_dots_and_spaces = true;
  for (std::size_t i = 0; i < length; ++i) {
    char16_t const c = name[i];
    if (c == u':') return false;
    if (is_separator(c)) {
      if (component_is_dots_and_spaces) return false;
      component_is_dots_and_spaces = true;
    } else if (c != u'.' && c != u' ') {
      component_is_dots_and_spaces = false;
    }
  }
  // No separator ends the last component: `a/` and `a/..` fail here.
  return !component_is_dots_and_spaces;
}
