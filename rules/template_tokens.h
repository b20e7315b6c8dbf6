// The tokens of a target directory template: the one table that the
// expansion, the template check, the packer's messages and its help read.
// A token is written as its name in braces and matched regardless of the
// case of ASCII letters ({CACHE_DIR} and {cache_dir} are one token).
#pragma once

#include <stddef.h>

#include "rules/ascii.h"

namespace template_tokens {

enum Token { cache_dir, home, temp, program_dir, program, program_base, company, product, version, pid, time,
             token_count };

/// What a token's value is, which decides where a template may use it.
enum Kind {
  user_folder,   // one of the user's own folders: a root
  program_root,  // the folder of the exe itself: a portable root
  program_path,  // the exe's whole path
  stored_name,   // a value of the stored configuration: one directory name
  digits,        // a decimal number: one directory name
};

struct Entry {
  const char *name;  // upper case, without braces
  Kind kind;
};

inline constexpr Entry table[token_count] = {
    {"CACHE_DIR", user_folder}, {"HOME", user_folder},     {"TEMP", user_folder},
    {"PROGRAM_DIR", program_root}, {"PROGRAM", program_path}, {"PROGRAM_BASE", program_path},
    {"COMPANY", stored_name},   {"PRODUCT", stored_name},  {"VERSION", stored_name},
    {"PID", digits},            {"TIME", digits},
};

/// The token named by the `length` units at `name` (without braces), or
/// token_count when the name is no token.
inline Token find(const char16_t *name, size_t length) {
  for (int t = 0; t < token_count; ++t)
    if (ascii::equals_word(name, length, table[t].name)) return static_cast<Token>(t);
  return token_count;
}

/// True when a token's value is one directory name, so that it may stand
/// below the root.
inline bool names_one_directory(Token token) {
  return token != token_count && (table[token].kind == stored_name || table[token].kind == digits);
}

}  // namespace template_tokens
