#include "launcher/config.h"

#include <string.h>

#include "rules/config_format.h"
#include "base/fail.h"
#include "launcher_config.h"
#include "os/resources.h"

// A stored value is copied here, so that it is zero-terminated and aligned.
static char16_t stored_template[config_format::field_capacity[config_format::target_field]];
static char16_t stored_company[config_format::field_capacity[config_format::company_field]];
static char16_t stored_product[config_format::field_capacity[config_format::product_field]];
static char16_t stored_version[config_format::field_capacity[config_format::version_field]];

static const char16_t *target_template = LAUNCHER_TARGET_TEMPLATE;
static const char16_t *company = LAUNCHER_COMPANY;
static const char16_t *product = LAUNCHER_PRODUCT;
static const char16_t *version = LAUNCHER_VERSION;
static unsigned options = 0;
// One other version kept: the last one that ran, to go back to.
static unsigned keep_versions = 1;

/// The resource, or null when the exe has none. Any failure other than
/// "not there" means the exe cannot be trusted to say what it holds.
static const unsigned char *find_stored(size_t *length) {
  OsResource const resource = os_own_resource(config_format::resource_type, config_format::resource_id);
  if (resource.status == os_resource_absent) return nullptr;
  if (resource.status != os_resource_found) fail_plain("Error, couldn't read the stored configuration.");
  *length = resource.length;
  return resource.bytes;
}

/// Copies stored field `field` into `buffer`, whose capacity the parse
/// checked it against.
static void take(const config_format::Parsed &parsed, int field, char16_t *buffer) {
  memcpy(buffer, parsed.units[field], 2 * parsed.length[field]);
  buffer[parsed.length[field]] = u'\0';
}

static size_t length_of(const char16_t *text) {
  size_t length = 0;
  while (text[length] != u'\0') ++length;
  return length;
}

/// Takes stored name `field`, when there is one, into `buffer` and `*value`;
/// one the packer would refuse ends the start with `refused`.
static void take_name(const config_format::Parsed &parsed, int field, char16_t *buffer, const char16_t **value,
                      const char *refused) {
  if (!parsed.stored[field]) return;
  take(parsed, field, buffer);
  if (!config_format::text_is_storable(buffer, parsed.length[field])) fail_plain(refused);
  *value = buffer;
}

static void take_version(const config_format::Parsed &parsed) {
  if (!parsed.stored[config_format::version_field]) return;
  take(parsed, config_format::version_field, stored_version);
  uint16_t numbers[4];
  if (config_format::version_problem(stored_version, parsed.length[config_format::version_field], numbers) !=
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
  config_format::TemplateValues const values = {{nullptr, company, product, version},
                                                {0, length_of(company), length_of(product), length_of(version)}};
  if (config_format::template_problem(stored_template, parsed.length[config_format::target_field], values, nullptr) !=
      config_format::template_fine)
    fail_plain("Error, the stored configuration holds an unsafe target directory template.");
  target_template = stored_template;
}

void config_load() {
  size_t length = 0;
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

const char16_t *config_target_template() { return target_template; }
const char16_t *config_company() { return company; }
const char16_t *config_product() { return product; }
const char16_t *config_version() { return version; }
unsigned config_keep_versions() { return keep_versions; }
bool config_error_box() { return (options & config_format::option_error_box) != 0; }
bool config_check_content() { return (options & config_format::option_check_content) != 0; }
bool config_progress() { return (options & config_format::option_progress) != 0; }

bool config_console_program() { return os_program_is_console(); }
