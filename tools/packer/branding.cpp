#include "tools/packer/branding.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "tools/packer/app_tree.h"
#include "tools/packer/output_file.h"
#include "tools/packer/text.h"
#include "tools/packer/version_block.h"

namespace packer {

namespace {

constexpr std::uint16_t rt_icon = 3;
constexpr std::uint16_t rt_group_icon = 14;
constexpr std::uint16_t rt_version = 16;

/// The longest description or copyright text, in UTF-16 code units.
constexpr std::size_t max_text_units = 1023;

constexpr const char *name_rule =
    "it names a directory through its token, so it must be one name that Windows keeps as written: 1 to 255 "
    "UTF-16 code units, no \\ / : < > \" | ? * or control characters, no dot or space at its end, no device "
    "name such as NUL or COM1";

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

std::string quoted(const char *option, const std::string &text) { return std::string(option) + " '" + text + "'"; }

std::u16string utf16_value(const char *option, const std::string &text) {
  std::optional<std::u16string> converted = utf16_from_utf8(text);
  if (!converted) throw InputError(std::string(option) + ": the value is not valid UTF-8");
  if (converted->empty()) throw InputError(std::string(option) + ": the value is empty");
  return *converted;
}

std::u16string name_value(const char *option, const std::string &text) {
  std::u16string const name = utf16_value(option, text);
  if (!config_format::name_is_safe(name.data(), name.size())) throw InputError(quoted(option, text) + ": " + name_rule);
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

void put(pe::Bytes &out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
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
      value[i] = static_cast<char16_t>(parsed.units[f][2 * i] | parsed.units[f][2 * i + 1] << 8);
    config.fields[static_cast<std::size_t>(f)] = value;
  }
  auto const &fields = config.fields;
  if (auto const &t = fields[config_format::target_field];
      t && config_format::template_problem(t->data(), t->size()) != config_format::template_fine)
    return "the stored configuration holds an unsafe target directory template";
  for (int f : {config_format::company_field, config_format::product_field})
    if (auto const &name = fields[static_cast<std::size_t>(f)]; name && !config_format::name_is_safe(name->data(), name->size()))
      return "the stored configuration holds an unsafe name";
  unsigned options = 0;
  if (auto const &o = fields[config_format::options_field]; o && !config_format::options_read(o->data(), o->size(), &options))
    return "the stored configuration holds an option this packer does not know";
  std::uint16_t numbers[4];
  if (auto const &v = fields[config_format::version_field];
      v && config_format::version_problem(v->data(), v->size(), numbers) != config_format::version_fine)
    return "the stored configuration holds a version that is not four numbers";
  return {};
}

/// Puts the launch options given into `config`, each one given replacing
/// the launcher's own, each one not given kept; false when none is given.
bool merge_launch_options(const BrandingOptions &options, StoredConfig &config) {
  if (!options.error_box && !options.check) return false;
  if (options.check && *options.check != "stamp" && *options.check != "content")
    throw InputError(quoted("--check", *options.check) + ": the mode is stamp or content");
  auto &field = config.fields[config_format::options_field];
  unsigned bits = 0;
  if (field) config_format::options_read(field->data(), field->size(), &bits);  // read_stored_config checked it
  if (options.error_box) bits |= config_format::option_error_box;
  if (options.check) {
    bits &= ~static_cast<unsigned>(config_format::option_check_content);
    if (*options.check == "content") bits |= config_format::option_check_content;
  }
  std::u16string words;
  for (unsigned o = 0; o < config_format::option_count; ++o) {
    if (!(bits & (1u << o))) continue;
    if (!words.empty()) words += u' ';
    for (const char *c = config_format::option_words[o]; *c != '\0'; ++c) words += static_cast<char16_t>(*c);
  }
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
        if (!problem.empty()) throw std::runtime_error(problem);
        if (!found) found = config;
      }
    }
  }
  return found;
}

pe::Bytes config_resource(const StoredConfig &config) {
  pe::Bytes out(std::begin(config_format::magic), std::end(config_format::magic));
  put(out, config_format::format_version, 2);
  std::uint32_t stored = 0;
  for (std::size_t f = 0; f < config.fields.size(); ++f)
    if (config.fields[f]) stored |= 1u << f;
  put(out, stored, 2);
  for (const auto &field : config.fields) {
    if (!field) continue;
    put(out, static_cast<std::uint32_t>(field->size()), 2);
    for (char16_t unit : *field) put(out, unit, 2);
  }
  put(out, static_cast<std::uint32_t>(crc32_z(0, out.data(), out.size())), 4);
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

void check_target(const std::string &text) {
  std::u16string const units = utf16_value("--target", text);
  const char *why = nullptr;
  switch (config_format::template_problem(units.data(), units.size())) {
    case config_format::template_fine:
      return;
    case config_format::template_too_long:
      why = "it is longer than 4095 UTF-16 code units";
      break;
    case config_format::template_open_token:
      why = "a '{' is not closed by a '}' before the next '{' or the end";
      break;
    case config_format::template_stray_brace:
      why = "a '}' stands outside a token";
      break;
    case config_format::template_unknown_token:
      why = "it holds a token the launcher does not know; it knows {CACHE_DIR} {HOME} {TEMP} {PROGRAM} {PROGRAM_BASE} "
            "{PROGRAM_DIR} {PID} {TIME} {COMPANY} {PRODUCT} {VERSION}";
      break;
    case config_format::template_not_below_folder:
      why = "it must begin with {CACHE_DIR}, {HOME} or {TEMP} and a backslash: a packed launcher unpacks only "
            "below the user's own folders";
      break;
    case config_format::template_token_below:
      why = "below the folder only {COMPANY}, {PRODUCT}, {VERSION}, {PID} and {TIME} may stand, as they give names";
      break;
    case config_format::template_bad_character:
      why = "it holds a character Windows does not allow in a path (: < > \" | ? * or a control character)";
      break;
    case config_format::template_bad_component:
      why = "a directory below the folder is empty, ends in a dot or a space, or is a device name such as NUL";
      break;
  }
  throw InputError(quoted("--target", text) + ": " + why);
}

Branding::Branding(const BrandingOptions &options, const pe::ResourceTree &launcher,
                   const std::filesystem::path &launcher_path, const std::filesystem::path &output) {
  std::optional<StoredConfig> stored;
  try {
    stored = read_stored_config(launcher);
  } catch (const std::runtime_error &e) {
    throw InputError(display(launcher_path) + ": " + e.what());
  }
  // Values not given keep what the launcher stored before.
  StoredConfig config = stored.value_or(StoredConfig{});
  bool const options_given = merge_launch_options(options, config);
  if (!options.any()) {
    // Launch options alone change the stored configuration and nothing else.
    if (options_given && (stored || config.fields[config_format::options_field])) config_ = config_resource(config);
    return;
  }
  active_ = true;

  VersionChanges changes;
  if (options.target) {
    check_target(*options.target);
    config.fields[config_format::target_field] = utf16_value("--target", *options.target);
  }
  if (options.company) {
    std::u16string const company = name_value("--company", *options.company);
    config.fields[config_format::company_field] = company;
    changes.strings.emplace_back(u"CompanyName", company);
  }
  if (options.product) {
    std::u16string const product = name_value("--product", *options.product);
    config.fields[config_format::product_field] = product;
    changes.strings.emplace_back(u"ProductName", product);
  }
  if (options.description) changes.strings.emplace_back(u"FileDescription", text_value("--description", *options.description));
  if (options.version) {
    // Written as the numbers read, so that the text and the fixed
    // information never disagree.
    changes.version = parse_version(*options.version);
    std::u16string const text = version_text(*changes.version);
    config.fields[config_format::version_field] = text;
    changes.strings.emplace_back(u"FileVersion", text);
    changes.strings.emplace_back(u"ProductVersion", text);
  }
  if (options.copyright) changes.strings.emplace_back(u"LegalCopyright", text_value("--copyright", *options.copyright));
  std::optional<std::u16string> const file_name = utf16_from_utf8(display(output.filename()));
  if (file_name && !file_name->empty()) changes.strings.emplace_back(u"OriginalFilename", *file_name);

  std::optional<FirstResource> const old_version = first_of(launcher, rt_version);
  version_name_.id = 1;
  if (old_version) {
    version_name_ = old_version->name;
    version_language_ = old_version->language;
  }
  try {
    version_block_ = changed_version_block(
        old_version ? std::optional<std::span<const std::uint8_t>>(old_version->data) : std::nullopt, changes);
  } catch (const std::runtime_error &e) {
    throw InputError(display(launcher_path) + ": cannot brand this launcher: " + e.what());
  }

  if (options.icon) {
    std::filesystem::path const icon = path_from_utf8(*options.icon);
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

  bool const any_field = std::ranges::any_of(config.fields, [](const auto &field) { return field.has_value(); });
  if (any_field) config_ = config_resource(config);
}

void Branding::apply(pe::ResourceTree &resources) const {
  if (config_)
    pe::set_resource(resources, config_format::resource_type, config_format::resource_id,
                     config_format::resource_language, *config_);
  if (!active_) return;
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
}

}  // namespace packer
