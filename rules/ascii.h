// ASCII letter case and the characters that Windows refuses in names, for
// every rule that reads record names, stored values and templates. Windows
// compares the names of devices and the launcher's tokens regardless of the
// case of ASCII letters only, so these helpers touch no other letter.
#pragma once

#include <stddef.h>

namespace ascii {

inline char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
inline char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

/// True when the `length` units at `text` are `word` (upper-case ASCII),
/// ignoring the case of ASCII letters.
inline bool equals_word(const char16_t *text, size_t length, const char *word) {
  size_t i = 0;
  for (; i < length && word[i] != '\0'; ++i)
    if (upper(text[i]) != static_cast<char16_t>(word[i])) return false;
  return i == length && word[i] == '\0';
}

/// Both separators: Windows takes '/' for '\' in a path.
inline bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

/// The characters Windows does not allow in a file name besides the
/// separators and ':' (which callers refuse with a reason of their own):
/// the control characters and < > " | ? *.
inline bool is_forbidden_in_name(char16_t c) {
  return c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*';
}

}  // namespace ascii
