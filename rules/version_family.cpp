/*
 * Sorts a template by where its varying parts stand. The first piece must be a token for a user
 * folder; the text is then cut after its last backslash, and both halves are searched for varying
 * tokens. Only when neither half holds one is the last component compared with the automatic form.
 */
#include "rules/version_family.h"

#include "rules/ascii.h"
#include "rules/config_format.h"
#include "rules/template_pieces.h"

namespace version_family {

namespace {

/// Which varying tokens the units [from, to) of `text` hold.
void varying_tokens(const char16_t *text, size_t from, size_t to, bool *version, bool *run) {
  template_tokens::Piece piece;
  for (size_t at = 0; template_tokens::next_piece(text + from, to - from, &at, &piece);) {
    if (piece.kind != template_tokens::token_piece) continue;
    if (piece.token == template_tokens::version) *version = true;
    if (piece.token == template_tokens::pid || piece.token == template_tokens::time) *run = true;
  }
}

bool is_lower_hex(char16_t unit) { return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f'); }

/// Whether the template is the automatic target: the folder, a name, '-'
/// and eight lower-case hexadecimal digits in its last component.
bool is_automatic(const char16_t *text, size_t length, size_t last) {
  constexpr char folder[] = "{CACHE_DIR}\\korbix-onefile\\";
  constexpr size_t folder_units = sizeof folder - 1;
  // The last component must begin right after the folder, not deeper, and hold at least ten units:
  // one of the name, '-' and eight digits.
  if (last != folder_units || length < last + 10) return false;
  for (size_t i = 0; i < folder_units; ++i)
    if (ascii::upper(text[i]) != ascii::upper(static_cast<char16_t>(folder[i]))) return false;
  for (size_t i = length - 8; i < length; ++i)
    if (!is_lower_hex(text[i])) return false;
  return text[length - 9] == u'-';
}

}  // namespace

Found find(const char16_t *text, size_t length) {
  Found found = {no_family, 0, length};
  size_t root_units = 0;
  template_tokens::Piece root;
  if (!template_tokens::next_piece(text, length, &root_units, &root) || root.kind != template_tokens::token_piece ||
      root.token == template_tokens::token_count ||
      template_tokens::table[root.token].kind != template_tokens::user_folder)
    return found;
  size_t last = 0;
  for (size_t i = 0; i < length; ++i)
    if (text[i] == u'\\') last = i + 1;
  // A backslash must follow the root token: "{TEMP}\x" has root_units 6 and last 7 and goes on,
  // while "{TEMP}x" has last 0 and makes no family.
  if (last <= root_units) return found;
  bool version_above = false, run_above = false, version = false, run = false;
  varying_tokens(text, 0, last, &version_above, &run_above);
  varying_tokens(text, last, length, &version, &run);
  if (version_above || run_above || (version && run)) return found;
  // Set before the kind is known, so a fixed template below a user folder returns no_family with
  // its real `last`, while the earlier returns leave it 0.
  found.last = last;
  if (version) {
    found.kind = versioned;
  } else if (run) {
    // Qualified because the local bool `run` hides the enumerator of that name.
    found.kind = version_family::run;
  } else if (is_automatic(text, length, last)) {
    found.kind = automatic;
    // With last = 27 and the component "app-0123abcd" the length is 39, so open_start is 31, the
    // first digit.
    found.open_start = length - 8;
  }
  return found;
}

unsigned kept_others(Kind kind, unsigned keep) {
  if (kind == run && keep != config_format::keep_all_versions) return 0;
  return keep;
}

}  // namespace version_family
