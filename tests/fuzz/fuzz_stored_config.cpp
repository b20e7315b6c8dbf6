// The stored configuration (rules/config_format.h) on arbitrary bytes:
// the launcher parses it at every start and the packer reads it from any
// launcher it is given. The input is the resource less its CRC-32, which
// the harness appends, so that the fuzzer gets past the checksum to the
// fields and the rules for their values.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>

#include "rules/config_format.h"
#include "tools/packer/branding.h"
#include "tools/packer/pe/image.h"
#include "tools/packer/pe/resources.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

/// A stored field as the rules read it: an exact-size copy, so that reading
/// past its end is caught.
std::unique_ptr<char16_t[]> field_units(const config_format::Parsed &parsed, int field) {
  auto units = std::make_unique<char16_t[]>(parsed.length[field]);
  for (std::size_t i = 0; i < parsed.length[field]; ++i)
    units[i] = static_cast<char16_t>(parsed.units[field][2 * i] | parsed.units[field][2 * i + 1] << 8);
  return units;
}

void apply_rules(const config_format::Parsed &parsed) {
  for (int f = 0; f < config_format::field_count; ++f) {
    if (!parsed.stored[f]) continue;
    auto const units = field_units(parsed, f);
    std::size_t const length = parsed.length[f];
    require(length >= 1 && length < config_format::field_capacity[f]);
    for (std::size_t i = 0; i < length; ++i) require(units[i] != 0);
    switch (f) {
      case config_format::target_field: {
        // Checked as it expands with the names read from the same resource.
        config_format::TemplateValues values = {};
        std::unique_ptr<char16_t[]> names[config_format::field_count];
        for (int n : {config_format::company_field, config_format::product_field, config_format::version_field})
          if (parsed.stored[n]) {
            names[n] = field_units(parsed, n);
            values.text[n] = names[n].get();
            values.length[n] = parsed.length[n];
          }
        config_format::TemplateSpot spot;
        config_format::template_problem(units.get(), length, values, &spot);
        require(spot.start <= spot.end && spot.end <= length);
        break;
      }
      case config_format::company_field:
      case config_format::product_field:
        config_format::text_is_storable(units.get(), length);
        break;
      case config_format::version_field: {
        std::uint16_t numbers[4];
        config_format::version_problem(units.get(), length, numbers);
        break;
      }
      case config_format::options_field: {
        unsigned options = 0;
        if (config_format::options_read(units.get(), length, &options))
          require(options != 0 && options < (1u << config_format::option_count));
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The resource as stored: the input and its CRC-32, in a buffer of its own size.
  std::size_t const length = size + 4;
  auto const bytes = std::make_unique<unsigned char[]>(length);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  auto const crc = static_cast<std::uint32_t>(crc32_z(0, bytes.get(), size));
  for (int i = 0; i < 4; ++i) bytes[size + static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (8 * i));

  config_format::Parsed parsed;
  config_format::Status const status = config_format::parse(bytes.get(), length, &parsed);
  if (status == config_format::sound) {
    apply_rules(parsed);
    // What parses is exactly what the packer writes for those fields.
    packer::StoredConfig config;
    for (int f = 0; f < config_format::field_count; ++f) {
      if (!parsed.stored[f]) continue;
      auto const units = field_units(parsed, f);
      config.fields[static_cast<std::size_t>(f)] = std::u16string(units.get(), parsed.length[f]);
    }
    pe::Bytes const written = packer::config_resource(config);
    require(written.size() == length && std::memcmp(written.data(), bytes.get(), length) == 0);
  }

  // The packer's reading: the same verdict, and a refusal only as a
  // runtime_error that says why.
  // The tree refers to the bytes, which live to the end of this call.
  pe::ResourceTree tree;
  pe::set_resource(tree, config_format::resource_type, config_format::resource_id, config_format::resource_language,
                   std::span<const std::uint8_t>(bytes.get(), length));
  try {
    std::optional<packer::StoredConfig> const read = packer::read_stored_config(tree);
    require(read.has_value() && status == config_format::sound);
  } catch (const std::runtime_error &) {
  }
  return 0;
}
