#include "launcher/config.h"

#include <windows.h>

#include <string.h>

#include "rules/config_format.h"
#include "base/fail.h"
#include "launcher_config.h"

// A stored value is copied here, so that it is zero-terminated and aligned.
static wchar_t stored_template[config_format::field_capacity[config_format::target_field]];
static wchar_t stored_company[config_format::field_capacity[config_format::company_field]];
static wchar_t stored_product[config_format::field_capacity[config_format::product_field]];
static wchar_t stored_version[config_format::field_capacity[config_format::version_field]];

static const wchar_t *target_template = LAUNCHER_TARGET_TEMPLATE;
static const wchar_t *company = LAUNCHER_COMPANY;
static const wchar_t *product = LAUNCHER_PRODUCT;
static const wchar_t *version = LAUNCHER_VERSION;
static unsigned options = 0;
// One other version kept: the last one that ran, to go back to.
static unsigned keep_versions = 1;

/// The resource, or null when the exe has none. Any failure other than
/// "not there" means the exe cannot be trusted to say what it holds.
static const unsigned char *find_stored(DWORD *length) {
  HRSRC const resource = FindResourceA(nullptr, MAKEINTRESOURCEA(config_format::resource_id),
                                       MAKEINTRESOURCEA(config_format::resource_type));
  if (resource == nullptr) {
    DWORD const error = GetLastError();
    if (error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
        error == ERROR_RESOURCE_NAME_NOT_FOUND || error == ERROR_RESOURCE_LANG_NOT_FOUND)
      return nullptr;
    fail_plain("Error, couldn't read the stored configuration.");
  }
  HGLOBAL const loaded = LoadResource(nullptr, resource);
  const void *const bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  *length = SizeofResource(nullptr, resource);
  if (bytes == nullptr) fail_plain("Error, couldn't read the stored configuration.");
  return static_cast<const unsigned char *>(bytes);
}

/// Copies stored field `field` into `buffer`, whose capacity the parse
/// checked it against.
static void take(const config_format::Parsed &parsed, int field, wchar_t *buffer) {
  memcpy(buffer, parsed.units[field], 2 * parsed.length[field]);
  buffer[parsed.length[field]] = L'\0';
}

static const char16_t *units(const wchar_t *text) { return reinterpret_cast<const char16_t *>(text); }

/// Takes stored name `field`, when there is one, into `buffer` and `*value`;
/// one the packer would refuse ends the start with `refused`.
static void take_name(const config_format::Parsed &parsed, int field, wchar_t *buffer, const wchar_t **value,
                      const char *refused) {
  if (!parsed.stored[field]) return;
  take(parsed, field, buffer);
  if (!config_format::text_is_storable(units(buffer), parsed.length[field])) fail_plain(refused);
  *value = buffer;
}

static void take_version(const config_format::Parsed &parsed) {
  if (!parsed.stored[config_format::version_field]) return;
  take(parsed, config_format::version_field, stored_version);
  uint16_t numbers[4];
  if (config_format::version_problem(units(stored_version), parsed.length[config_format::version_field], numbers) !=
      config_format::version_fine)
    fail_plain("Error, the stored configuration holds a version that is not four numbers.");
  version = stored_version;
}

static void take_options(const config_format::Parsed &parsed) {
  if (!parsed.stored[config_format::options_field]) return;
  // Copied for alignment; the options count only once all of them are known.
  char16_t words[config_format::field_capacity[config_format::options_field]];
  memcpy(words, parsed.units[config_format::options_field], 2 * parsed.length[config_format::options_field]);
  unsigned known = 0;
  if (!config_format::options_read(words, parsed.length[config_format::options_field], &known))
    fail_plain("Error, the stored configuration holds an option this launcher does not know.");
  options = known;
  config_format::options_keep_versions(words, parsed.length[config_format::options_field], &keep_versions);
}

/// The template is checked as it expands, with the names already taken.
static void take_template(const config_format::Parsed &parsed) {
  if (!parsed.stored[config_format::target_field]) return;
  take(parsed, config_format::target_field, stored_template);
  config_format::TemplateValues const values = {{nullptr, units(company), units(product), units(version)},
                                                {0, wcslen(company), wcslen(product), wcslen(version)}};
  if (config_format::template_problem(units(stored_template), parsed.length[config_format::target_field], values,
                                      nullptr) != config_format::template_fine)
    fail_plain("Error, the stored configuration holds an unsafe target directory template.");
  target_template = stored_template;
}

void config_load() {
  DWORD length = 0;
  const unsigned char *const bytes = find_stored(&length);
  if (bytes == nullptr) return;
  config_format::Parsed parsed;
  config_format::Status const status = config_format::parse(bytes, length, &parsed);
  if (status == config_format::newer_format)
    fail_plain("Error, the stored configuration is of a format this launcher does not read.");
  if (status != config_format::sound) fail_plain("Error, the stored configuration is damaged.");

  take_name(parsed, config_format::company_field, stored_company, &company,
            "Error, the stored configuration holds an unsafe company name.");
  take_name(parsed, config_format::product_field, stored_product, &product,
            "Error, the stored configuration holds an unsafe product name.");
  take_version(parsed);
  take_options(parsed);
  take_template(parsed);
}

const wchar_t *config_target_template() { return target_template; }
const wchar_t *config_company() { return company; }
const wchar_t *config_product() { return product; }
const wchar_t *config_version() { return version; }
unsigned config_keep_versions() { return keep_versions; }
bool config_error_box() { return (options & config_format::option_error_box) != 0; }
bool config_check_content() { return (options & config_format::option_check_content) != 0; }
bool config_progress() { return (options & config_format::option_progress) != 0; }

bool config_console_program() {
  // The exe's own headers, mapped with it: read in place, nothing to fail.
  auto const base = reinterpret_cast<const unsigned char *>(GetModuleHandleW(nullptr));
  auto const dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  auto const nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}
