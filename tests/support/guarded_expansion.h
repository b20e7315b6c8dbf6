// A path template expanded into a buffer with a guard zone behind the
// capacity: the expansion may write nothing past the capacity, and where
// it succeeds its text ends within it. The same check for the UTF-16
// tables that both builds run and for the Windows tables under Wine.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "paths/expand.h"

template <typename Char>
struct GuardedExpansion {
  bool ok = false;
  std::basic_string<Char> text;
};

template <typename Char>
GuardedExpansion<Char> expand_guarded(const std::basic_string<Char> &path_template, std::size_t capacity) {
  constexpr Char untouched = static_cast<Char>('#');
  std::vector<Char> buffer(capacity + 64, untouched);
  GuardedExpansion<Char> result;
  result.ok = expand_path_template(buffer.data(), path_template.c_str(), capacity);
  for (std::size_t i = capacity; i < buffer.size(); ++i)
    if (buffer[i] != untouched) {
      ADD_FAILURE() << "written past the capacity " << capacity << " at " << i;
      break;
    }
  if (result.ok) {
    std::size_t length = 0;
    while (length < capacity && buffer[length] != Char{0}) ++length;
    if (length == capacity) ADD_FAILURE() << "no terminator within the capacity";
    result.text.assign(buffer.data(), length);
  }
  return result;
}

/// Expanding `path_template` fits a capacity of `just_fits` exactly, giving
/// `result`, and fails in one unit less and in none.
template <typename Char>
void expect_just_fits(const std::basic_string<Char> &path_template, std::size_t just_fits,
                      const std::basic_string<Char> &result) {
  GuardedExpansion<Char> const fits = expand_guarded(path_template, just_fits);
  EXPECT_TRUE(fits.ok);
  EXPECT_EQ(fits.text, result);
  EXPECT_FALSE(expand_guarded(path_template, just_fits - 1).ok);
  EXPECT_FALSE(expand_guarded(path_template, 0).ok);
}
