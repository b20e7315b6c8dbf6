// Conversions between the file system's names and record names. Record
// names are UTF-16; on Linux the file system hands out bytes that are taken
// as UTF-8, on Windows UTF-16 already.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace packer {

/// UTF-16 of strict UTF-8 (no overlong forms, no surrogates); nothing when
/// `text` is not valid UTF-8.
std::optional<std::u16string> utf16_from_utf8(std::string_view text);

/// UTF-8 of UTF-16; an unpaired surrogate becomes U+FFFD, since this is
/// only ever used to show a name.
std::string utf8_from_utf16(std::u16string_view text);

/// `text` with every byte that begins no valid UTF-8 character (strict, as
/// utf16_from_utf8 reads it) replaced by U+FFFD: text that any JSON or
/// UTF-8 reader takes.
std::string valid_utf8(std::string_view text);

/// A path from UTF-8 text (command-line arguments are UTF-8 on both hosts).
std::filesystem::path path_from_utf8(const std::string &text);

/// A path as UTF-8 text, for messages.
std::string display(const std::filesystem::path &path);

}  // namespace packer
