// The one reading of a template's braces, for every rule and the expansion:
// a template is a run of pieces, each literal text, a token in braces, a
// '}' that closes nothing, or a '{' that nothing closes. Reading takes
// nothing but the text and a position, so it fits the launcher's fixed
// buffers and allocates nothing.
//
// A '{' opens a token that the next '}' closes; a '{' before that '}', or
// the end of the text, leaves it open. Where a template may be stored the
// check (config_format::template_problem) refuses a stray '}' and an open
// '{' alike. The expansion is lenient with both, as it always was: a stray
// '}' is literal text and an open '{' gives nothing, so the compiled-in
// template and any stored one expand as they did; a template the check
// takes holds neither, and so expands the same under either reading.
#pragma once

#include <stddef.h>

#include "rules/template_tokens.h"

namespace template_tokens {

enum PieceKind {
  literal_piece,  // text without braces
  token_piece,    // '{', a name, '}': `token` is what the name names, token_count for no token
  stray_close,    // a '}' outside a token
  left_open,      // a '{' and what follows it up to the next '{' or the end, never closed
};

/// One piece: the units [start, end) of the template it covers. A token's
/// name is [start + 1, end - 1).
struct Piece {
  PieceKind kind;
  size_t start;
  size_t end;
  Token token;
};

/// Reads the piece at `*at` of the `length` units at `text` and moves `*at`
/// past it; false once `*at` is at the end.
bool next_piece(const char16_t *text, size_t length, size_t *at, Piece *piece);

}  // namespace template_tokens
