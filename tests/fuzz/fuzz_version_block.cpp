// The version block reader and writer on arbitrary bytes. Whatever the
// reader accepts, the writer writes a block that reads back as the same
// tree and is written again byte for byte (a fixed point); the packer's
// change either is refused with std::runtime_error or gives a block that
// reads back with the new strings in every string table and that the same
// change leaves as it is.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "tools/packer/version_block.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool same(const packer::VersionNode &a, const packer::VersionNode &b) {
  if (a.key != b.key || a.text != b.text || a.value != b.value || a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!same(a.children[i], b.children[i])) return false;
  return true;
}

pe::Bytes text_value(const std::u16string &text) {
  pe::Bytes out;
  for (char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

/// Keys compare regardless of ASCII case, as the system looks them up.
bool same_key(const std::u16string &a, const std::u16string &b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

/// Every string table under every StringFileInfo holds `key` = `value`.
bool every_table_holds(const packer::VersionNode &root, const std::u16string &key, const std::u16string &value) {
  for (const packer::VersionNode &strings : root.children) {
    if (!same_key(strings.key, u"StringFileInfo")) continue;
    for (const packer::VersionNode &table : strings.children) {
      bool found = false;
      for (const packer::VersionNode &entry : table.children)
        if (same_key(entry.key, key)) {  // the first one of the key, as the system reads it
          found = entry.text && entry.value == text_value(value);
          break;
        }
      if (!found) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::span<const std::uint8_t> const block(data, size);
  packer::VersionNode root;
  try {
    root = packer::read_version_block(block);
  } catch (const std::runtime_error &) {
    return 0;
  }
  pe::Bytes written;
  try {
    written = packer::write_version_block(root);
  } catch (const std::runtime_error &) {
    return 0;  // a tree too large for the 16-bit lengths
  }
  packer::VersionNode again;
  try {
    again = packer::read_version_block(written);
  } catch (const std::runtime_error &) {
    require(false);
  }
  require(same(root, again));
  require(packer::write_version_block(again) == written);

  packer::VersionChanges changes;
  changes.version = std::array<std::uint16_t, 4>{2, 0, 1, static_cast<std::uint16_t>(size)};
  changes.strings = {{u"CompanyName", u"Acme"}, {u"OriginalFilename", u"fuzz.exe"}};
  pe::Bytes changed;
  try {
    changed = packer::changed_version_block(block, changes);
  } catch (const std::runtime_error &) {
    return 0;
  }
  packer::VersionNode read_back;
  try {
    read_back = packer::read_version_block(changed);
  } catch (const std::runtime_error &) {
    require(false);
  }
  for (const auto &[key, value] : changes.strings) require(every_table_holds(read_back, key, value));
  require(packer::changed_version_block(changed, changes) == changed);
  return 0;
}
