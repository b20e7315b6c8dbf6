/*
 * Builds stored configuration blobs byte by byte and writes them into a launcher's resources. Both
 * builders lay out the magic, the version, a bit mask of the stored fields, each text behind its
 * length, and a CRC-32 at the end. Numbers are little-endian whatever the host's order.
 */
#include "tests/support/stored_config.h"

#include <windows.h>
#include <zlib.h>

#include <stdexcept>

#include "rules/config_format.h"

namespace test_support {

namespace {

// Lowest byte first: 0x0110 in two bytes gives 10 01. Bits above the given width are dropped.
void append_le(Bytes *out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes stored_options_config(const std::u16string &words) {
  Bytes out(std::begin(config_format::magic), std::end(config_format::magic));
  append_le(&out, config_format::format_version, 2);
  append_le(&out, 1u << config_format::options_field, 2);
  // The length counts UTF-16 units, not bytes: "ab" stores 2 and then four bytes.
  append_le(&out, words.size(), 2);
  for (char16_t const unit : words) append_le(&out, unit, 2);
  // Must come last, since the checksum covers all that stands before it, magic included.
  append_le(&out, crc32_z(0, out.data(), out.size()), 4);
  return out;
}

Bytes stored_fields_config(const std::map<int, std::u16string> &fields) {
  Bytes out(std::begin(config_format::magic), std::end(config_format::magic));
  append_le(&out, config_format::format_version, 2);
  unsigned stored = 0;
  // Fields 0 and 4 give 1 + 16 = 0x11.
  for (const auto &field : fields) stored |= 1u << field.first;
  append_le(&out, stored, 2);
  // std::map walks the fields in the order of their bits.
  for (const auto &[field, text] : fields) {
    append_le(&out, text.size(), 2);
    for (char16_t const unit : text) append_le(&out, unit, 2);
  }
  append_le(&out, crc32_z(0, out.data(), out.size()), 4);
  return out;
}

void put_stored_config(const std::filesystem::path &exe, const Bytes &config) {
  // FALSE keeps the resources that the launcher already has.
  HANDLE const update = BeginUpdateResourceW(exe.c_str(), FALSE);
  if (update != nullptr &&
      UpdateResourceW(update, MAKEINTRESOURCEW(config_format::resource_type),
                      MAKEINTRESOURCEW(config_format::resource_id), config_format::resource_language,
                      const_cast<std::uint8_t *>(config.data()), static_cast<DWORD>(config.size())) &&
      EndUpdateResourceW(update, FALSE))
    return;
  DWORD const code = GetLastError();
  if (update != nullptr) EndUpdateResourceW(update, TRUE);
  throw std::runtime_error("cannot store a configuration in " + exe.string() + ": error " + std::to_string(code));
}

}  // namespace test_support
