// The one reading of a template's braces: the pieces it gives, and what the
// stored template's check makes of them. The expansion's side of the same
// table runs under Wine (tests/expand_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "rules/config_format.h"
#include "rules/template_pieces.h"

namespace {

/// The pieces of `text`, one word each: L'text' for literal text, T{name}
/// for a known token, U{name} for an unknown one, S for a stray '}' and
/// O'text' for a '{' left open.
std::string pieces(const std::u16string &text) {
  std::string out;
  template_tokens::Piece piece;
  size_t covered = 0;
  for (size_t at = 0; template_tokens::next_piece(text.data(), text.size(), &at, &piece);) {
    EXPECT_EQ(piece.start, covered) << "pieces leave no gap";
    EXPECT_LT(piece.start, piece.end) << "no piece is empty";
    covered = piece.end;
    std::string units;
    for (size_t i = piece.start; i < piece.end; ++i) units += static_cast<char>(text[i]);
    if (!out.empty()) out += ' ';
    switch (piece.kind) {
      case template_tokens::literal_piece: out += "L'" + units + "'"; break;
      case template_tokens::token_piece:
        out += (piece.token == template_tokens::token_count ? "U" : "T") + units;
        break;
      case template_tokens::stray_close: out += "S"; break;
      case template_tokens::left_open: out += "O'" + units + "'"; break;
    }
  }
  EXPECT_EQ(covered, text.size()) << "pieces cover the template";
  return out;
}

config_format::TemplateProblem problem(const std::u16string &text) {
  config_format::TemplateValues const unknown = {};
  return config_format::template_problem(text.data(), text.size(), unknown, nullptr);
}

struct Case {
  std::u16string text;
  std::string pieces;
  config_format::TemplateProblem problem;
};

TEST(TemplatePieces, OneReadingOfBracesForEveryRule) {
  using namespace config_format;
  Case const cases[] = {
      {u"", "", template_not_below_folder},
      {u"plain", "L'plain'", template_not_below_folder},
      {u"{CACHE_DIR}\\Quillory\\Tidewatch", "T{CACHE_DIR} L'\\Quillory\\Tidewatch'", template_fine},
      {u"{home}\\{Company}-{PID}", "T{home} L'\\' T{Company} L'-' T{PID}", template_fine},
      {u"{PROGRAM_BASE}-data", "T{PROGRAM_BASE} L'-data'", template_fine},
      {u"{CACHE_DIR}\\{NO_SUCH}", "T{CACHE_DIR} L'\\' U{NO_SUCH}", template_unknown_token},
      {u"{CACHE_DIR}\\{}", "T{CACHE_DIR} L'\\' U{}", template_unknown_token},
      {u"{CACHE_DIR}\\{ VERSION}", "T{CACHE_DIR} L'\\' U{ VERSION}", template_unknown_token},
      // A '}' outside a token: literal text to the expansion, refused where stored.
      {u"}", "S", template_stray_brace},
      {u"{CACHE_DIR}\\a}b}}", "T{CACHE_DIR} L'\\a' S L'b' S S", template_stray_brace},
      {u"{CACHE_DIR}}\\a", "T{CACHE_DIR} S L'\\a'", template_stray_brace},
      // A '{' that another '{' or the end comes before its '}': nothing to
      // the expansion, refused where stored.
      {u"{", "O'{'", template_open_token},
      {u"{CACHE_DIR}\\x{", "T{CACHE_DIR} L'\\x' O'{'", template_open_token},
      {u"{CACHE_DIR}\\{VERSION", "T{CACHE_DIR} L'\\' O'{VERSION'", template_open_token},
      {u"{CACHE_DIR}\\a{x{COMPANY}", "T{CACHE_DIR} L'\\a' O'{x' T{COMPANY}", template_open_token},
      {u"{{CACHE_DIR}\\a", "O'{' T{CACHE_DIR} L'\\a'", template_open_token},
      {u"{CACHE_DIR}\\{NO{COMPANY}}", "T{CACHE_DIR} L'\\' O'{NO' T{COMPANY} S", template_open_token},
      // Inside braces everything up to the '}' is the name, separators too.
      {u"{CACHE_DIR\\x}\\a", "U{CACHE_DIR\\x} L'\\a'", template_unknown_token},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(pieces(c.text), c.pieces);
    EXPECT_EQ(problem(c.text), c.problem);
  }
}

TEST(TemplatePieces, ReadsAPartOfATemplateAsAWhole) {
  // The rules read one component at a time: a piece ends where the part does.
  std::u16string const text = u"{CACHE_DIR}\\{VERSION}\\x";
  template_tokens::Piece piece;
  size_t at = 0;
  ASSERT_TRUE(template_tokens::next_piece(text.data() + 12, 9, &at, &piece));
  EXPECT_EQ(piece.kind, template_tokens::token_piece);
  EXPECT_EQ(piece.token, template_tokens::version);
  EXPECT_EQ(at, 9u);
  EXPECT_FALSE(template_tokens::next_piece(text.data() + 12, 9, &at, &piece));
  at = 0;
  ASSERT_TRUE(template_tokens::next_piece(text.data() + 12, 8, &at, &piece));
  EXPECT_EQ(piece.kind, template_tokens::left_open);
}

}  // namespace
