#include "tools/packer/pack_limits.h"

#include "base/capacities.h"
#include "rules/ascii.h"
#include "rules/payload_format.h"
#include "rules/record_name.h"
#include "rules/template_pieces.h"
#include "tools/packer/errors.h"
#include "tools/packer/text.h"

namespace packer {

namespace {

using template_tokens::Token;

/// The shortest value a token can expand to where the packer does not
/// know it: "C:" for a folder (a launcher in a drive's root gives that for
/// {PROGRAM_DIR}, and the trimming after a user folder leaves no more of a
/// root), "C:\" for {PROGRAM_BASE} ("C:\x.exe" less ".exe" is one more),
/// one digit for {PID} and {TIME}, one unit for a name.
std::size_t least_units(Token token, const config_format::TemplateValues &values) {
  switch (token) {
    case template_tokens::company:
      return values.text[config_format::company_field] ? values.length[config_format::company_field] : 1;
    case template_tokens::product:
      return values.text[config_format::product_field] ? values.length[config_format::product_field] : 1;
    case template_tokens::version:
      return values.text[config_format::version_field] ? values.length[config_format::version_field] : 1;
    case template_tokens::program_base:
      return 3;
    case template_tokens::program:
      return 4;
    case template_tokens::pid:
    case template_tokens::time:
      return 1;
    default:
      return 2;
  }
}

std::string quoted_part(const std::u16string &text) {
  std::string out(1, '\'');
  out += utf8_from_utf16(text);
  return out += '\'';
}

std::string shown_name(const FileEntry &file) {
  std::string out(1, '\'');
  out += utf8_from_utf16(file.name);
  return out += '\'';
}

}  // namespace

std::size_t least_expanded_units(std::u16string_view text, const config_format::TemplateValues &values) {
  std::size_t units = 0;
  template_tokens::Piece piece;
  for (std::size_t at = 0; template_tokens::next_piece(text.data(), text.size(), &at, &piece);)
    units += piece.kind == template_tokens::token_piece ? least_units(piece.token, values) : piece.end - piece.start;
  return units;
}

void check_path_limits(std::u16string_view target, const config_format::TemplateValues &values,
                       const std::vector<FileEntry> &files, const std::string &shown) {
  // A main program's path that fits leaves room for every record name
  // under the same target, so the file path limit is met whenever this one is.
  static_assert(main_program_path_capacity - 1 + payload_format::max_name_units <= max_path_units,
                "a target that fits the main program fits every file");
  if (files.empty()) return;
  std::size_t const least = least_expanded_units(target, values);
  // The launcher joins the target and a record name with one backslash.
  std::size_t const main_path = least + 1 + files.front().name.size();
  if (main_path > main_program_path_capacity - 1)
    throw InputError(shown + ": the main program " + shown_name(files.front()) + " would have a path of at least " +
                     std::to_string(main_path) + " characters below it (the template expands to at least " +
                     std::to_string(least) + "), and the launcher starts no main program whose path is longer than " +
                     std::to_string(main_program_path_capacity - 1));
}

void check_output_name(const std::filesystem::path &output) {
  std::string const shown = display(output.filename());
  std::u16string const name = utf16_from_utf8(shown).value_or(u"");
  std::size_t const dot = name.rfind(u'.');
  bool const exe = dot != std::u16string::npos && dot > 0 && ascii::equals_word(name.data() + dot + 1,
                                                                                name.size() - dot - 1, "EXE");
  if (!exe)
    throw InputError(display(output) + ": the output's name must end in .exe: Windows starts no program of another "
                                       "name when it is opened");
  for (char16_t unit : name)
    if (ascii::is_forbidden_in_name(unit) || unit == u':' || unit == u'\\') {
      std::string shown_unit = "a control character";
      if (unit >= 0x20) shown_unit = std::string(1, '\'') + static_cast<char>(unit) + '\'';
      throw InputError(display(output) + ": Windows cannot hold this file name: it holds " + shown_unit +
                       ", which Windows does not allow in file names");
    }
  if (!record_name_is_safe(name.data(), name.size()))
    throw InputError(display(output) + ": Windows cannot hold this file name: " + quoted_part(name.substr(0, dot)) +
                     " is a device name (CON, PRN, AUX, NUL, COM1, LPT1, ...), which Windows opens in its place");
}

}  // namespace packer
