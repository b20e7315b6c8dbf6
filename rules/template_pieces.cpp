/*
 * Chooses the kind of a piece by its first unit and covers at least that unit, so each successful
 * call moves forward and the pieces join without gaps.
 */
#include "rules/template_pieces.h"

namespace template_tokens {

bool next_piece(const char16_t *text, size_t length, size_t *at, Piece *piece) {
  size_t const start = *at;
  if (start >= length) return false;
  size_t end = start + 1;
  if (text[start] == u'}') {
    *piece = {stray_close, start, end, token_count};
  } else if (text[start] != u'{') {
    while (end < length && text[end] != u'{' && text[end] != u'}') ++end;
    *piece = {literal_piece, start, end, token_count};
  } else {
    while (end < length && text[end] != u'{' && text[end] != u'}') ++end;
    // A second '{' ends the scan and begins the next piece: "{a{pid}" gives left_open [0, 2), then
    // the token [2, 7).
    if (end < length && text[end] == u'}') {
      ++end;
      *piece = {token_piece, start, end, find(text + start + 1, end - start - 2)};
    } else {
      *piece = {left_open, start, end, token_count};
    }
  }
  *at = end;
  return true;
}

}  // namespace template_tokens
