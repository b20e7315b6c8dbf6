#include "tools/packer/branding.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "rules/ascii.h"
#include "rules/little_endian.h"
#include "rules/payload_format.h"
#include "rules/template_pieces.h"
#include "tools/packer/errors.h"
#include "tools/packer/exe_info.h"
#include "tools/packer/output_file.h"
#include "tools/packer/text.h"
#include "tools/packer/version_block.h"

namespace packer {

/// What a pack into a launcher of placeholders derives from the output's
/// name: the names and version it does not store (`names`), the
/// description, and the target when it stores none.
struct Derivation {
  bool names = false;
  bool description = false;
};

/// The fields of a configuration that an earlier pack derived rather than
/// a publisher chose, by bit, and whether the description was derived too.
struct DerivedBefore {
  std::array<bool, config_format::field_count> fields{};
  bool description = false;
  bool any() const { return std::ranges::any_of(fields, [](bool f) { return f; }); }
};

namespace {

constexpr std::uint16_t rt_icon = 3;
constexpr std::uint16_t rt_group_icon = 14;
constexpr std::uint16_t rt_version = 16;

/// The longest description or copyright text, in UTF-16 code units.
constexpr std::size_t max_text_units = 1023;

/// What a directory of a template may not hold besides the separators: the
/// characters Windows refuses in names, and ':'.
bool is_forbidden_in_directory_name(char16_t unit) { return ascii::is_forbidden_in_name(unit) || unit == u':'; }

/// The resource type that marks a launcher whose compiled-in target and
/// names are the project's placeholders, shared by every exe packed into it.
constexpr char16_t shared_defaults_type[] = u"KORBIX_DEFAULTS";

/// The folder below {CACHE_DIR} that holds the trees of exes packed without
/// a target of their own.
constexpr char16_t default_target_folder[] = u"{CACHE_DIR}\\korbix-onefile\\";

/// The version a pack without --version gives a launcher of placeholders.
constexpr std::array<std::uint16_t, 4> default_version{0, 0, 0, 0};

struct FirstResource {
  pe::Key name;
  std::uint16_t language = 0;
  std::span<const std::uint8_t> data;
};

/// The first resource of `type` in the tree's order: the one the system
/// takes when nothing names a language.
std::optional<FirstResource> first_of(const pe::ResourceTree &tree, std::uint16_t type) {
  for (const auto &[key, names] : tree.entries) {
    if (key.named || key.id != type) continue;
    for (const auto &[name, languages] : names.entries)
      for (const auto &[language, leaf] : languages.entries)
        return FirstResource{name, language.named ? std::uint16_t{0} : language.id, leaf.data};
  }
  return std::nullopt;
}

/// `text` with its control characters written as \xNN, so that a message
/// stays one line whatever it quotes.
std::string printable(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20) {
      out += c;
      continue;
    }
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += escape;
  }
  return out;
}

std::string quoted(const char *option, const std::string &text) {
  return std::string(option) + " '" + printable(text) + "'";
}

std::u16string utf16_value(const char *option, const std::string &text) {
  std::optional<std::u16string> converted = utf16_from_utf8(text);
  if (!converted) throw InputError(std::string(option) + ": the value is not valid UTF-8");
  if (converted->empty()) throw InputError(std::string(option) + ": the value is empty");
  return *converted;
}

std::u16string name_value(const char *option, const std::string &text) {
  std::u16string const name = utf16_value(option, text);
  if (!config_format::text_is_storable(name.data(), name.size()))
    throw InputError(quoted(option, text) + ": a name of 1 to 255 UTF-16 code units without control characters is "
                                            "needed");
  return name;
}

std::u16string text_value(const char *option, const std::string &text) {
  std::u16string const value = utf16_value(option, text);
  if (value.size() > max_text_units)
    throw InputError(std::string(option) + ": longer than " + std::to_string(max_text_units) + " UTF-16 code units");
  return value;
}

std::u16string version_text(const std::array<std::uint16_t, 4> &numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(numbers[i]);
  }
  return std::u16string(text.begin(), text.end());
}

/// The values of the name tokens as `config` stores them; null where it
/// stores none.
config_format::TemplateValues template_values(const StoredConfig &config) {
  config_format::TemplateValues values{};
  for (int f : {config_format::company_field, config_format::product_field, config_format::version_field})
    if (auto const &value = config.fields[static_cast<std::size_t>(f)]) {
      values.text[f] = value->data();
      values.length[f] = value->size();
    }
  return values;
}

using template_tokens::Token;

/// A token as written in a template: "{COMPANY}".
std::string braced(Token token) { return std::string("{") + template_tokens::table[token].name + "}"; }

/// The stored field whose value a name token takes, or -1 ({PID}, {TIME}).
int field_of(Token token) {
  return token == template_tokens::company   ? config_format::company_field
         : token == template_tokens::product ? config_format::product_field
         : token == template_tokens::version ? config_format::version_field
                                             : -1;
}

Token token_of(int field) {
  return field == config_format::company_field   ? template_tokens::company
         : field == config_format::product_field ? template_tokens::product
                                                 : template_tokens::version;
}

/// True when `text` holds `token`, in any case of its letters.
bool text_uses(std::u16string_view text, Token token) {
  template_tokens::Piece piece;
  for (std::size_t at = 0; template_tokens::next_piece(text.data(), text.size(), &at, &piece);)
    if (piece.kind == template_tokens::token_piece && piece.token == token) return true;
  return false;
}

const char *option_of(int field) {
  return field == config_format::company_field   ? "--company"
         : field == config_format::product_field ? "--product"
                                                 : "--version";
}

/// Why an expanded directory name is no sound one, in words.
std::string component_fault(std::u16string_view name) {
  if (name.find_first_of(u"\\/") != std::u16string_view::npos) return "holds a \\ or /, which would make more levels";
  for (char16_t unit : name)
    if (is_forbidden_in_directory_name(unit))
      return "holds a character Windows does not allow in names (: < > \" | ? * or a control character)";
  if (name.empty()) return "is empty";
  if (name.back() == u'.' || name.back() == u' ') return "ends in a dot or a space";
  return "is a device name such as NUL or COM1";
}

/// The component at `spot` of a template that config_format found at
/// fault with `values`: which tokens it holds, their values, what it gives.
std::string value_fault(std::u16string_view text, const config_format::TemplateSpot &spot,
                        const config_format::TemplateValues &values) {
  std::u16string_view const component = text.substr(spot.start, spot.end - spot.start);
  bool const after_base = spot.start > 0 && text[spot.start - 1] == u'}';
  std::u16string expanded = after_base ? u"x" : u"";
  std::string tokens;
  template_tokens::Piece piece;
  for (std::size_t at = 0; template_tokens::next_piece(component.data(), component.size(), &at, &piece);) {
    if (piece.kind != template_tokens::token_piece) {
      expanded += component.substr(piece.start, piece.end - piece.start);
      continue;
    }
    Token const token = piece.token;
    if (!template_tokens::names_one_directory(token)) continue;
    int const field = field_of(token);
    const char16_t *const value = field >= 0 ? values.text[field] : nullptr;
    std::u16string const shown = field < 0 ? u"1" : value ? std::u16string(value, values.length[field]) : u"x";
    expanded += shown;
    if (tokens.find(braced(token)) != std::string::npos) continue;
    if (!tokens.empty()) tokens += " and ";
    tokens += braced(token) + (field < 0 ? " (digits, such as 1)" : " '" + printable(utf8_from_utf16(shown)) + "'");
  }
  return tokens + " cannot name a directory there: '" + printable(utf8_from_utf16(component)) + "' gives '" +
         printable(utf8_from_utf16(expanded)) + "', which " + component_fault(expanded);
}

/// A literal directory name of a template found at fault, named with why.
std::string component_text_fault(std::u16string_view name) {
  if (name.empty())
    return "it holds an empty directory name (two backslashes in a row, or one at the end): the launcher would "
           "make no directory there";
  std::string const shown = "the directory '" + printable(utf8_from_utf16(name)) + "' ";
  if (name == u"." || name == u"..")
    return shown + "names " + (name == u"." ? "the folder it stands in" : "the folder above") +
           ", not a directory below it";
  if (name.back() == u'.' || name.back() == u' ')
    return shown + "ends in a dot or a space, which Windows drops from names";
  return shown + "is a device name such as NUL or COM1 (alone or before a dot), which Windows opens in place of a "
                 "directory";
}

/// The first character of a directory name that Windows does not allow,
/// named with the directory.
std::string character_fault(std::u16string_view name) {
  std::string shown = "a control character";
  for (char16_t unit : name)
    if (unit >= 0x20 && is_forbidden_in_directory_name(unit)) {
      shown = std::string(1, '\'') + static_cast<char>(unit) + '\'';
      break;
    }
  return "the directory '" + printable(utf8_from_utf16(name)) + "' holds " + shown +
         ", which Windows does not allow in a name (: < > \" | ? * or a control character)";
}

/// Why a template is refused, in words.
std::string template_fault(config_format::TemplateProblem problem, std::u16string_view text,
                           const config_format::TemplateSpot &spot, const config_format::TemplateValues &values) {
  switch (problem) {
    case config_format::template_fine:
      break;
    case config_format::template_too_long:
      return "it is longer than 4095 UTF-16 code units, as written or as it expands below its root";
    case config_format::template_open_token:
      return "a '{' is not closed by a '}' before the next '{' or the end";
    case config_format::template_stray_brace:
      return "a '}' stands outside a token";
    case config_format::template_unknown_token:
      return "it holds a token the launcher does not know; it knows " +
             template_token_list({template_tokens::user_folder, template_tokens::program_path,
                                  template_tokens::program_root, template_tokens::digits, template_tokens::stored_name},
                                 " ");
    case config_format::template_not_below_folder:
      return "it must begin with {CACHE_DIR}, {HOME} or {TEMP} and a backslash (below the user's own folders), or, "
             "for a portable exe, with {PROGRAM_DIR} and a backslash or {PROGRAM_BASE} and a suffix such as '-data' "
             "(beside the exe)";
    case config_format::template_token_below:
      return "below the folder only " + template_token_list({template_tokens::stored_name, template_tokens::digits}, ", ", " and ") +
             " may stand, as they give names";
    case config_format::template_bad_character:
      return character_fault(text.substr(spot.start, spot.end - spot.start));
    case config_format::template_forward_slash:
      return "it holds a '/': the launcher makes directories at '\\' only, so write '\\' between them";
    case config_format::template_bad_component:
      return component_text_fault(text.substr(spot.start, spot.end - spot.start));
    case config_format::template_bad_value:
      return value_fault(text, spot, values);
  }
  return {};
}

/// Why a stored configuration is refused, or nothing.
std::string stored_problem(std::span<const std::uint8_t> data, StoredConfig &config) {
  config_format::Parsed parsed;
  switch (config_format::parse(data.data(), data.size(), &parsed)) {
    case config_format::sound:
      break;
    case config_format::newer_format:
      return "the stored configuration is of a format this packer does not know";
    case config_format::damaged:
      return "the stored configuration is damaged";
  }
  for (int f = 0; f < config_format::field_count; ++f) {
    if (!parsed.stored[f]) continue;
    std::u16string value(parsed.length[f], u'\0');
    for (std::size_t i = 0; i < value.size(); ++i)
      value[i] = load_le16(parsed.units[f] + 2 * i);
    config.fields[static_cast<std::size_t>(f)] = value;
  }
  auto const &fields = config.fields;
  for (int f : {config_format::company_field, config_format::product_field})
    if (auto const &name = fields[static_cast<std::size_t>(f)];
        name && !config_format::text_is_storable(name->data(), name->size()))
      return "the stored configuration holds an unsafe name";
  unsigned options = 0;
  if (auto const &o = fields[config_format::options_field]; o && !config_format::options_read(o->data(), o->size(), &options))
    return "the stored configuration holds an option this packer does not know";
  std::uint16_t numbers[4];
  if (auto const &v = fields[config_format::version_field];
      v && config_format::version_problem(v->data(), v->size(), numbers) != config_format::version_fine)
    return "the stored configuration holds a version that is not four numbers";
  // Values not stored are the launcher's compiled-in ones, which only the
  // launcher knows: those are checked as plain names here.
  if (auto const &t = fields[config_format::target_field];
      t && config_format::template_problem(t->data(), t->size(), template_values(config), nullptr) !=
               config_format::template_fine)
    return "the stored configuration holds an unsafe target directory template";
  return {};
}

/// Puts the launch options given into `config`, each one given replacing
/// the launcher's own, each one not given kept; false when none is given.
bool merge_launch_options(const BrandingOptions &options, StoredConfig &config) {
  if (!options.error_box && !options.no_error_box && !options.progress && !options.no_progress && !options.check &&
      !options.keep_versions)
    return false;
  if (options.error_box && options.no_error_box)
    throw InputError("--error-box and --no-error-box: give one of them, the other undoes it");
  if (options.progress && options.no_progress)
    throw InputError("--progress and --no-progress: give one of them, the other undoes it");
  if (options.check && *options.check != "stamp" && *options.check != "content")
    throw InputError(quoted("--check", *options.check) + ": the mode is stamp or content");
  std::u16string keep_word;
  if (options.keep_versions) {
    keep_word = std::u16string(config_format::keep_versions_word,
                               config_format::keep_versions_word + sizeof config_format::keep_versions_word - 1);
    for (char const c : *options.keep_versions) keep_word += static_cast<char16_t>(c);
    unsigned keep = 0;
    if (!config_format::options_keep_versions(keep_word.data(), keep_word.size(), &keep))
      throw InputError(quoted("--keep-versions", *options.keep_versions) +
                       ": give a number of versions from 0 to 65535, or all");
  }
  auto &field = config.fields[config_format::options_field];
  unsigned bits = 0;
  if (field) config_format::options_read(field->data(), field->size(), &bits);  // read_stored_config checked it
  if (options.error_box) bits |= config_format::option_error_box;
  if (options.no_error_box) bits &= ~static_cast<unsigned>(config_format::option_error_box);
  if (options.progress) bits |= config_format::option_progress;
  if (options.no_progress) bits &= ~static_cast<unsigned>(config_format::option_progress);
  if (options.check) {
    bits &= ~static_cast<unsigned>(config_format::option_check_content);
    if (*options.check == "content") bits |= config_format::option_check_content;
  }
  // The stored keep-versions word stays unless one is given.
  if (keep_word.empty() && field && (bits & config_format::option_keep_versions)) {
    size_t start = 0;
    for (size_t i = 0; i <= field->size(); ++i) {
      if (i < field->size() && (*field)[i] != u' ') continue;
      std::u16string const word = field->substr(start, i - start);
      unsigned keep = 0;
      if (config_format::options_keep_versions(word.data(), word.size(), &keep)) keep_word = word;
      start = i + 1;
    }
  }
  std::u16string words;
  for (unsigned o = 0; o < config_format::option_count; ++o) {
    if (!(bits & (1u << o))) continue;
    if (!words.empty()) words += u' ';
    for (const char *c = config_format::option_words[o]; *c != '\0'; ++c) words += static_cast<char16_t>(*c);
  }
  if (!keep_word.empty()) words += (words.empty() ? u"" : u" ") + keep_word;
  field = words.empty() ? std::nullopt : std::optional<std::u16string>(words);
  return true;
}

}  // namespace

std::optional<StoredConfig> read_stored_config(const pe::ResourceTree &resources) {
  std::optional<StoredConfig> found;
  // The launcher may be handed any language of the id, so every one must hold.
  for (const auto &[type, names] : resources.entries) {
    if (type.named || type.id != config_format::resource_type) continue;
    for (const auto &[name, languages] : names.entries) {
      if (name.named || name.id != config_format::resource_id) continue;
      for (const auto &[language, leaf] : languages.entries) {
        StoredConfig config;
        std::string const problem = stored_problem(leaf.data, config);
        if (!problem.empty()) throw pe::Error(problem);
        if (!found) found = config;
      }
    }
  }
  return found;
}

pe::Bytes config_resource(const StoredConfig &config) {
  pe::Bytes out(std::begin(config_format::magic), std::end(config_format::magic));
  append_le(out, config_format::format_version, 2);
  std::uint32_t stored = 0;
  for (std::size_t f = 0; f < config.fields.size(); ++f)
    if (config.fields[f]) stored |= 1u << f;
  append_le(out, stored, 2);
  for (const auto &field : config.fields) {
    if (!field) continue;
    append_le(out, field->size(), 2);
    for (char16_t unit : *field) append_le(out, unit, 2);
  }
  append_le(out, crc32_z(0, out.data(), out.size()), 4);
  return out;
}

std::array<std::uint16_t, 4> parse_version(const std::string &text) {
  std::u16string const units = utf16_value("--version", text);
  std::array<std::uint16_t, 4> numbers{};
  switch (config_format::version_problem(units.data(), units.size(), numbers.data())) {
    case config_format::version_fine:
      return numbers;
    case config_format::version_range:
      throw InputError(quoted("--version", text) + ": each of the four numbers must lie between 0 and 65535");
    case config_format::version_shape:
      break;
  }
  throw InputError(quoted("--version", text) + ": four numbers separated by dots are needed, such as 2.0.1.0");
}

void check_template(const std::u16string &text, const config_format::TemplateValues &values) {
  config_format::TemplateSpot spot{};
  config_format::TemplateProblem const problem = config_format::template_problem(text.data(), text.size(), values, &spot);
  if (problem != config_format::template_fine) throw InputError(template_fault(problem, text, spot, values));
}

namespace {

bool has_shared_defaults(const pe::ResourceTree &tree) {
  return std::ranges::any_of(tree.entries, [](const auto &entry) {
    return entry.first.named && entry.first.name == shared_defaults_type;
  });
}

/// The output's file name without its extension, as a name to store:
/// control characters replaced, at most 64 units, "app" when nothing is left.
std::u16string output_stem(const std::filesystem::path &output) {
  std::u16string stem = utf16_from_utf8(display(output.stem())).value_or(u"");
  if (stem.size() > 64) stem.resize(64);
  for (char16_t &unit : stem)
    if (unit < 0x20 || unit == 0x7F) unit = u'_';
  return stem.empty() ? u"app" : stem;
}

/// `stem` as one directory name: characters Windows does not allow in
/// names replaced, and a leading '_' where it would begin a device name.
std::u16string directory_name(std::u16string stem) {
  for (char16_t &unit : stem)
    if (ascii::is_separator(unit) || is_forbidden_in_directory_name(unit)) unit = u'_';
  return stem;
}

std::string hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

/// The configuration the launcher stores; one it would refuse to start
/// with is refused here, with the launcher's name.
std::optional<StoredConfig> launcher_config(const pe::ResourceTree &launcher,
                                            const std::filesystem::path &launcher_path) {
  try {
    return read_stored_config(launcher);
  } catch (const pe::Error &e) {
    throw InputError(display(launcher_path) + ": " + e.what());
  }
}

/// Which of the values `stored` in `launcher`, an exe packed into a launcher
/// of placeholders, were derived by that pack. The target was when it is
/// the derived one for the payload the exe holds:
/// {CACHE_DIR}\korbix-onefile\NAME-<CRC-32 of that payload>. A chosen
/// target that names its own payload's checksum cannot be told from it and
/// would mean the same. A name was derived when it is what the rule gives
/// for the name the exe was written under (its OriginalFilename), the
/// version when it is 0.0.0.0, the description when it is the product. No
/// mark is needed, so exes packed before this rule are read alike.
DerivedBefore derived_before(const pe::ResourceTree &launcher, const StoredConfig &stored) {
  DerivedBefore found;
  auto const &target = stored.fields[config_format::target_field];
  std::optional<pe::Leaf> const payload = pe::find_resource(
      launcher, payload_format::resource_type, payload_format::resource_id, payload_format::resource_language);
  if (!target || !payload) return found;
  std::string const crc = hex32(static_cast<std::uint32_t>(crc32_z(0, payload->data.data(), payload->data.size())));
  std::u16string const folder = default_target_folder;
  std::u16string ending(1, u'-');
  ending.append(crc.begin(), crc.end());
  std::u16string_view const name(*target);
  if (!name.starts_with(folder) || !name.ends_with(ending) || name.size() <= folder.size() + ending.size() ||
      name.substr(folder.size()).find(u'\\') != std::u16string_view::npos)
    return found;
  found.fields[config_format::target_field] = true;
  std::u16string const written = first_version_string(launcher, u"OriginalFilename");
  std::u16string const old_stem =
      written.empty() ? std::u16string() : output_stem(path_from_utf8(utf8_from_utf16(written)));
  for (int f : {config_format::company_field, config_format::product_field})
    found.fields[static_cast<std::size_t>(f)] = !written.empty() && stored.fields[static_cast<std::size_t>(f)] == old_stem;
  found.fields[config_format::version_field] = stored.fields[config_format::version_field] == u"0.0.0.0";
  found.description = found.fields[config_format::product_field] &&
                      first_version_string(launcher, u"FileDescription") == old_stem;
  return found;
}

/// The company and product given (for a launcher of placeholders,
/// `derive`, the output's `stem` for each one not given) into `config` and
/// the version block's strings, with the description.
void add_names(const BrandingOptions &options, const Derivation &derive, const std::u16string &stem,
               StoredConfig &config, VersionChanges &changes) {
  std::optional<std::u16string> company, product;
  if (options.company) company = name_value("--company", *options.company);
  if (options.product) product = name_value("--product", *options.product);
  // A name the launcher stores on purpose stays; only one it does not store
  // (or stores as derived, dropped before) is derived.
  if (derive.names && !company && !config.fields[config_format::company_field]) company = stem;
  if (derive.names && !product && !config.fields[config_format::product_field]) product = stem;
  if (company) {
    config.fields[config_format::company_field] = *company;
    changes.strings.emplace_back(u"CompanyName", *company);
  }
  if (product) {
    config.fields[config_format::product_field] = *product;
    changes.strings.emplace_back(u"ProductName", *product);
  }
  if (options.description)
    changes.strings.emplace_back(u"FileDescription", text_value("--description", *options.description));
  else if (derive.description && config.fields[config_format::product_field])
    changes.strings.emplace_back(u"FileDescription", *config.fields[config_format::product_field]);
}

/// The version given (for a launcher of placeholders, 0.0.0.0 when none
/// is) into `config` and the version block, as numbers and as text.
void add_version(const BrandingOptions &options, const Derivation &derive, StoredConfig &config,
                 VersionChanges &changes) {
  if (options.version) changes.version = parse_version(*options.version);
  if (derive.names && !options.version && !config.fields[config_format::version_field])
    changes.version = default_version;
  if (!changes.version) return;
  // Written as the numbers read, so that the text and the fixed
  // information never disagree.
  std::u16string const text = version_text(*changes.version);
  config.fields[config_format::version_field] = text;
  changes.strings.emplace_back(u"FileVersion", text);
  changes.strings.emplace_back(u"ProductVersion", text);
}

/// The --target given, checked as it will expand with `values`.
std::u16string given_target(const std::string &given, const config_format::TemplateValues &values) {
  std::u16string const text = utf16_value("--target", given);
  for (int f : {config_format::company_field, config_format::product_field, config_format::version_field})
    if (!values.text[f] && text_uses(text, token_of(f)))
      throw InputError(quoted("--target", given) + ": it uses " + braced(token_of(f)) +
                       ", and the launcher stores no value for it that the packer could check: give " +
                       option_of(f));
  try {
    check_template(text, values);
  } catch (const InputError &e) {
    throw InputError(quoted("--target", given) + ": " + e.what());
  }
  return text;
}

/// Refuses the template the launcher stores when it does not hold with
/// the values stored beside it now.
void check_kept_target(const std::u16string &kept, const config_format::TemplateValues &values) {
  try {
    check_template(kept, values);
  } catch (const InputError &e) {
    throw InputError("the target template '" + printable(utf8_from_utf16(kept)) + "' that the launcher stores: " +
                     e.what());
  }
}

/// The target of a pack into a launcher of placeholders, all but the
/// payload's checksum, which completes it once the payload is built.
std::u16string derived_target(const std::u16string &stem, const config_format::TemplateValues &values) {
  std::u16string const target = default_target_folder + directory_name(stem) + u"-";
  std::u16string const sample = target + u"00000000";
  if (config_format::template_problem(sample.data(), sample.size(), values, nullptr) != config_format::template_fine)
    return std::u16string(default_target_folder) + u"_" + directory_name(stem) + u"-";
  return target;
}

}  // namespace

Branding::Branding(const BrandingOptions &options, const pe::ResourceTree &launcher,
                   const std::filesystem::path &launcher_path, const std::filesystem::path &output) {
  std::optional<StoredConfig> const stored = launcher_config(launcher, launcher_path);
  // A launcher of placeholders would give every exe packed into it one
  // target and the sample's names: such a pack gets its own, from the
  // output. So does a pack into an exe packed into one before, for what
  // that pack derived: its target named the old payload, its names the old
  // output.
  bool const placeholders = has_shared_defaults(launcher);
  DerivedBefore const derived = placeholders && stored ? derived_before(launcher, *stored) : DerivedBefore{};
  Derivation const derive{placeholders && (!stored || derived.any()),
                          placeholders && (!stored || derived.description)};
  // Values not given keep what the launcher stored before, but for the
  // derived ones, which are derived anew.
  StoredConfig config = stored.value_or(StoredConfig{});
  for (std::size_t f = 0; f < config.fields.size(); ++f)
    if (derived.fields[f]) config.fields[f].reset();
  if (config.fields[config_format::target_field])
    stored_target_ = utf8_from_utf16(*config.fields[config_format::target_field]);
  bool const options_given = merge_launch_options(options, config);
  if (!options.any() && !derive.names) {
    // Launch options alone change the stored configuration and nothing else.
    if (options_given && (stored || config.fields[config_format::options_field])) config_ = config_resource(config);
    planned_ = config;
    note_kept(stored, derived, options);
    return;
  }
  active_ = true;
  VersionChanges const changes = configure(options, derive, output, config);
  set_version_block(launcher, launcher_path, changes);
  if (options.icon) set_icon(*options.icon, launcher);
  config_fields_ = config;
  planned_ = config;
  target_given_ = options.target.has_value();
  if (default_target_) planned_.fields[config_format::target_field] = *default_target_ + u"00000000";
  note_kept(stored, derived, options);
}

void Branding::note_kept(const std::optional<StoredConfig> &stored, const DerivedBefore &derived,
                         const BrandingOptions &options) {
  if (!stored) return;
  bool const given[config_format::field_count] = {options.target.has_value(), options.company.has_value(),
                                                   options.product.has_value(), options.version.has_value(), false};
  for (unsigned f = 0; f < config_format::field_count; ++f) {
    auto const &value = stored->fields[f];
    if (!value || derived.fields[f] || given[f] || planned_.fields[f] != value) continue;
    kept_.push_back(stored_field_name(f) + " '" + printable(utf8_from_utf16(*value)) + "'");
  }
}

std::optional<std::u16string> Branding::planned_target() const {
  return planned_.fields[config_format::target_field];
}

std::string Branding::planned_target_shown() const {
  std::string text(1, '\'');
  text += printable(utf8_from_utf16(planned_target().value_or(u"")));
  text += '\'';
  if (target_given_) return "--target " + text;
  if (default_target_) return "the target " + text + " derived from the output's name";
  return "the target template " + text + " that the launcher stores";
}

config_format::TemplateValues Branding::planned_values() const { return template_values(planned_); }

VersionChanges Branding::configure(const BrandingOptions &options, const Derivation &derive,
                                   const std::filesystem::path &output, StoredConfig &config) {
  std::u16string const stem = output_stem(output);
  VersionChanges changes;
  add_names(options, derive, stem, config, changes);
  add_version(options, derive, config, changes);
  if (options.copyright) changes.strings.emplace_back(u"LegalCopyright", text_value("--copyright", *options.copyright));
  std::optional<std::u16string> const file_name = utf16_from_utf8(display(output.filename()));
  if (file_name && !file_name->empty()) changes.strings.emplace_back(u"OriginalFilename", *file_name);

  // The template is checked as it will expand, with the values stored
  // beside it: a new company can spoil a template kept from before.
  config_format::TemplateValues const values = template_values(config);
  if (options.target) {
    config.fields[config_format::target_field] = given_target(*options.target, values);
    stored_target_ = *options.target;
  } else if (auto const &kept = config.fields[config_format::target_field]) {
    check_kept_target(*kept, values);
  } else if (derive.names) {
    default_target_ = derived_target(stem, values);
  }
  return changes;
}

void Branding::set_version_block(const pe::ResourceTree &launcher, const std::filesystem::path &launcher_path,
                                 const VersionChanges &changes) {
  std::optional<FirstResource> const old_version = first_of(launcher, rt_version);
  version_name_.id = 1;
  if (old_version) {
    version_name_ = old_version->name;
    version_language_ = old_version->language;
  }
  try {
    version_block_ = changed_version_block(
        old_version ? std::optional<std::span<const std::uint8_t>>(old_version->data) : std::nullopt, changes);
  } catch (const pe::Error &e) {
    throw InputError(display(launcher_path) + ": cannot brand this launcher: " + e.what());
  }
}

void Branding::set_icon(const std::string &file, const pe::ResourceTree &launcher) {
  std::filesystem::path const icon = path_from_utf8(file);
  std::error_code error;
  // Checked before reading, so that no large file is read whole to be refused.
  if (std::uintmax_t const size = std::filesystem::file_size(icon, error); !error && size > max_icon_file_bytes)
    throw InputError(display(icon) + ": an icon file larger than 16 MiB");
  icon_file_ = read_file(icon, "icon file");
  icons_ = read_icon_file(icon_file_, display(icon));
  icon_group_ = icon_group(icons_, 1);
  std::optional<FirstResource> const old_group = first_of(launcher, rt_group_icon);
  icon_group_name_.id = 1;
  if (old_group) {
    icon_group_name_ = old_group->name;
    icon_language_ = old_group->language;
  }
}

void Branding::apply(pe::ResourceTree &resources, std::span<const std::uint8_t> payload) {
  if (config_)
    pe::set_resource(resources, config_format::resource_type, config_format::resource_id,
                     config_format::resource_language, *config_);
  if (!active_) return;
  if (default_target_) {
    // The payload's checksum tells this application's tree from another's
    // of the same name; the same payload gives the same directory.
    std::string const id = hex32(static_cast<std::uint32_t>(crc32_z(0, payload.data(), payload.size())));
    config_fields_.fields[config_format::target_field] = *default_target_ + std::u16string(id.begin(), id.end());
    stored_target_ = utf8_from_utf16(*config_fields_.fields[config_format::target_field]);
  }
  if (!icons_.empty()) {
    // Ids from 1 up: no icon of the old group may stay behind.
    pe::remove_type(resources, rt_icon);
    pe::remove_type(resources, rt_group_icon);
    for (std::size_t i = 0; i < icons_.size(); ++i)
      pe::set_resource(resources, rt_icon, static_cast<std::uint16_t>(i + 1), icon_language_, icons_[i].data);
    pe::set_resource(resources, rt_group_icon, icon_group_name_, icon_language_, icon_group_);
  }
  pe::remove_type(resources, rt_version);
  pe::set_resource(resources, rt_version, version_name_, version_language_, version_block_);
  if (std::ranges::any_of(config_fields_.fields, [](const auto &field) { return field.has_value(); })) {
    config_ = config_resource(config_fields_);
    pe::set_resource(resources, config_format::resource_type, config_format::resource_id,
                     config_format::resource_language, *config_);
  }
}

std::string template_token_list(std::initializer_list<template_tokens::Kind> kinds, std::string_view separator,
                                std::string_view last_separator) {
  std::vector<std::string> names;
  for (template_tokens::Kind kind : kinds)
    for (int t = 0; t < template_tokens::token_count; ++t)
      if (template_tokens::table[t].kind == kind) names.push_back(braced(static_cast<Token>(t)));
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() && !last_separator.empty() ? last_separator : separator;
    out += names[i];
  }
  return out;
}

}  // namespace packer
