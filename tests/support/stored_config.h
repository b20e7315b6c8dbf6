// A stored configuration resource as the packer writes it
// (rules/config_format.h), put into a launcher made for a test.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/content.h"

namespace test_support {

/// The "KCFG" blob that stores only the launch options `words` (bit 4), so
/// that every other value stays the one compiled into the launcher.
Bytes stored_options_config(const std::u16string &words);

/// The "KCFG" blob that stores `fields` (by config_format::Field), so that
/// every field not given stays the one compiled into the launcher.
Bytes stored_fields_config(const std::map<int, std::u16string> &fields);

/// Adds `config` to `exe` as the stored configuration resource (RT_RCDATA
/// 28, neutral language).
void put_stored_config(const std::filesystem::path &exe, const Bytes &config);

}  // namespace test_support
