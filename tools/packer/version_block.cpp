/*
 * Reads a version resource into a tree of nodes, changes version numbers and strings in it, and
 * writes it back. Reading and writing are recursive and mirror each other: header, zero-terminated
 * key, padding, value, then padded children. A change starts from the old block or from a default
 * tree, makes sure the fixed information and a string table exist, and serialises the whole tree
 * anew, so every length is recomputed. Damage and oversize are reported by throwing pe::Error;
 * only the lookup of a single string swallows it.
 */
#include "tools/packer/version_block.h"

#include <algorithm>

#include "rules/little_endian.h"
#include "tools/packer/errors.h"

namespace packer {

namespace {

constexpr std::size_t node_header = 6;  // wLength, wValueLength, wType
constexpr std::size_t fixed_info_size = 52;
constexpr std::uint32_t fixed_signature = 0xFEEF04BD;
constexpr int max_depth = 8;  // the format uses four levels
constexpr std::uint32_t max_length = 0xFFFF;

std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

[[noreturn]] void damaged(const std::string &what) { throw pe::Error("damaged version block (" + what + ")"); }

/// Reads the node at `at`, which ends by `end`; gives where it ends.
std::size_t read_node(std::span<const std::uint8_t> block, std::size_t at, std::size_t end, int depth,
                      VersionNode &node) {
  // Bounds the recursion: a nested node can be as small as 8 bytes, so a crafted length chain
  // could otherwise go thousands of levels deep. The root counts as depth 0.
  if (depth > max_depth) damaged("nested too deeply");
  if (end - at < node_header) damaged("a node cut short");
  std::size_t const length = load_le(block.data() + at, 2);
  // The lower bound makes sure that each node moves the caller forward; the upper one keeps a
  // child inside its parent, so later checks need only node_end.
  if (length < node_header || length > end - at) damaged("a node longer than what holds it");
  std::size_t const node_end = at + length;
  std::size_t const value_length = load_le(block.data() + at + 2, 2);
  std::uint64_t const type = load_le(block.data() + at + 4, 2);
  if (type > 1) damaged("a node of unknown type");
  node.text = type == 1;
  std::size_t p = at + node_header;
  for (;; p += 2) {
    if (node_end - p < 2) damaged("a key without its end");
    char16_t const unit = load_le16(block.data() + p);
    if (unit == 0) break;
    node.key.push_back(unit);
  }
  // A node without a value may end right behind its key, unpadded. With the key "a" it is 10 bytes
  // long and the aligned position would be 12; without the clamp, node_end - p would wrap around.
  p = std::min(align4(p + 2), node_end);
  // Writers differ in whether a text's length counts units or bytes; the
  // text ends with the node either way.
  std::size_t const value_bytes =
      node.text ? std::min(2 * value_length, (node_end - p) & ~std::size_t{1}) : value_length;
  // Only a binary value can fail here, as a text's size has already been cut to what the node
  // holds.
  if (value_bytes > node_end - p) damaged("a value longer than its node");
  // The bytes are copied, so the tree does not depend on the block after reading.
  node.value.assign(block.begin() + static_cast<long>(p), block.begin() + static_cast<long>(p + value_bytes));
  p = align4(p + value_bytes);
  // Padding may carry p past node_end, after the value or after the last child whose padding was
  // left out; the loop then simply ends.
  while (p < node_end) {
    VersionNode child;
    p = align4(read_node(block, p, node_end, depth + 1, child));
    node.children.push_back(std::move(child));
  }
  return node_end;
}

// Appends the node and its children to `out`. Padding is measured from the start of `out`, so the
// block must begin there, as write_version_block arranges with an empty buffer.
void write_node(pe::Bytes &out, const VersionNode &node) {
  std::size_t const start = out.size();
  std::size_t const value_length = node.text ? node.value.size() / 2 : node.value.size();
  // Holds the place of wLength, which is known only once the children are written and is stored at
  // the end.
  append_le(out, 0, 2);
  append_le(out, value_length, 2);
  append_le(out, node.text ? 1 : 0, 2);
  for (char16_t unit : node.key) append_le(out, unit, 2);
  append_le(out, 0, 2);
  out.resize(align4(out.size()), 0);
  out.insert(out.end(), node.value.begin(), node.value.end());
  for (const VersionNode &child : node.children) {
    // This padding comes before the child takes its own start, so it counts in the parent's length
    // but not in the child's.
    out.resize(align4(out.size()), 0);
    write_node(out, child);
  }
  std::size_t const length = out.size() - start;
  if (length > max_length || value_length > max_length)
    throw pe::Error("the version block would be larger than its 64 KiB limit");
  // A text node with key "A" and value "1" takes 6 bytes of header, 4 of key, 2 of padding and 4
  // of value: wLength is 16, wValueLength 2 units.
  store_le(out.data() + start, length, 2);
}

char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

/// The system looks keys up regardless of ASCII case.
bool same_key(const std::u16string &a, const std::u16string &b) {
  return std::ranges::equal(a, b, [](char16_t x, char16_t y) { return ascii_lower(x) == ascii_lower(y); });
}

// The first match wins, and null means none. The pointer goes into node.children, so adding a
// child there may invalidate it.
VersionNode *child(VersionNode &node, const std::u16string &key) {
  auto found = std::ranges::find_if(node.children, [&](const VersionNode &c) { return same_key(c.key, key); });
  return found == node.children.end() ? nullptr : &*found;
}

// The closing zero is part of the value and so of its length: "1.0" becomes 8 bytes, written as 4
// units.
pe::Bytes text_value(const std::u16string &text) {
  pe::Bytes out;
  for (char16_t unit : text) append_le(out, unit, 2);
  append_le(out, 0, 2);
  return out;
}

VersionNode text_node(std::u16string key) {
  VersionNode node;
  node.key = std::move(key);
  node.text = true;
  return node;
}

/// VS_FIXEDFILEINFO of a program with no version given: 0.0.0.0, an
/// application for 32- and 64-bit Windows.
pe::Bytes default_fixed_info() {
  // Thirteen 4-byte fields make up the 52 bytes that changed_version_block insists on; the four
  // version fields start at offset 8, where it overwrites them.
  pe::Bytes out;
  append_le(out, fixed_signature, 4);
  append_le(out, 0x00010000, 4);  // structure version 1.0
  for (int i = 0; i < 4; ++i) append_le(out, 0, 4);  // file and product versions
  append_le(out, 0x3F, 4);  // the flags that are defined
  append_le(out, 0, 4);
  append_le(out, 0x00040004, 4);  // VOS_NT_WINDOWS32
  append_le(out, 1, 4);           // VFT_APP
  append_le(out, 0, 4);
  append_le(out, 0, 4);
  append_le(out, 0, 4);
  return out;
}

constexpr const char16_t *english_unicode = u"040904B0";  // U.S. English, UTF-16

// The pair names the same language and code page as the key english_unicode. Readers commonly
// build a string table's key from this pair, so the two must change together.
VersionNode translations() {
  VersionNode var;
  var.key = u"Translation";
  append_le(var.value, 0x0409, 2);
  append_le(var.value, 0x04B0, 2);
  VersionNode info = text_node(u"VarFileInfo");
  info.children.push_back(std::move(var));
  return info;
}

/// `changes`' strings set in one string table.
void set_strings(VersionNode &table, const VersionChanges &changes) {
  for (const auto &[key, text] : changes.strings) {
    VersionNode *entry = child(table, key);
    if (!entry) {
      table.children.push_back(text_node(key));
      // Taken anew after the insertion, which may have moved the children.
      entry = &table.children.back();
    }
    // An existing entry may have been marked binary; its length would then be counted in bytes
    // instead of units.
    entry->text = true;
    entry->value = text_value(text);
  }
}

VersionNode default_root() {
  VersionNode root;
  root.key = u"VS_VERSION_INFO";
  root.value = default_fixed_info();
  VersionNode strings = text_node(u"StringFileInfo");
  strings.children.push_back(text_node(english_unicode));
  root.children.push_back(std::move(strings));
  root.children.push_back(translations());
  return root;
}

}  // namespace

VersionNode read_version_block(std::span<const std::uint8_t> block) {
  VersionNode root;
  read_node(block, 0, block.size(), 0, root);
  return root;
}

pe::Bytes write_version_block(const VersionNode &root) {
  pe::Bytes out;
  write_node(out, root);
  return out;
}

pe::Bytes changed_version_block(std::optional<std::span<const std::uint8_t>> old, const VersionChanges &changes) {
  VersionNode root = old ? read_version_block(*old) : default_root();
  if (root.key != u"VS_VERSION_INFO") damaged("its root is not VS_VERSION_INFO");
  // An empty value is filled in, but one of the wrong size or signature is refused, since the
  // version is stored at fixed offsets in it.
  if (root.value.empty()) root.value = default_fixed_info();
  if (root.value.size() != fixed_info_size || load_le(root.value.data(), 4) != fixed_signature)
    damaged("no fixed file information");
  if (changes.version) {
    auto const &v = *changes.version;
    std::uint32_t const high = static_cast<std::uint32_t>(v[0]) << 16 | v[1];
    std::uint32_t const low = static_cast<std::uint32_t>(v[2]) << 16 | v[3];
    store_le(root.value.data() + 8, high, 4);   // file version
    store_le(root.value.data() + 12, low, 4);
    store_le(root.value.data() + 16, high, 4);  // product version
    store_le(root.value.data() + 20, low, 4);
  }

  if (!child(root, u"StringFileInfo")) {
    // Added only when the block has no VarFileInfo of its own, so that existing translations are
    // kept.
    if (!child(root, u"VarFileInfo")) root.children.push_back(translations());
    root.children.insert(root.children.begin(), text_node(u"StringFileInfo"));
  }
  // Every StringFileInfo: the system may read the strings from any.
  for (VersionNode &strings : root.children) {
    if (!same_key(strings.key, u"StringFileInfo")) continue;
    if (strings.children.empty()) strings.children.push_back(text_node(english_unicode));
    // Every table gets the same strings, so a lookup in any of the block's languages finds the new
    // text.
    for (VersionNode &table : strings.children) set_strings(table, changes);
  }
  return write_version_block(root);
}

// Looks only at the first version resource in tree order, and in the first table of each
// StringFileInfo there. Keys must match exactly, case included. The result is empty when nothing
// is found or the block is damaged.
std::u16string first_version_string(const pe::ResourceTree &resources, std::u16string_view key) {
  constexpr std::uint16_t rt_version = 16;
  for (const auto &[type, names] : resources.entries) {
    if (type.named || type.id != rt_version) continue;
    for (const auto &[name, languages] : names.entries)
      for (const auto &[language, leaf] : languages.entries) {
        try {
          VersionNode const root = read_version_block(leaf.data);
          for (const VersionNode &strings : root.children) {
            if (strings.key != u"StringFileInfo" || strings.children.empty()) continue;
            for (const VersionNode &entry : strings.children.front().children) {
              if (entry.key != key) continue;
              std::u16string units;
              // Stepping by whole units ignores an odd last byte; the closing zeros are then
              // stripped.
              for (std::size_t i = 0; i + 1 < entry.value.size(); i += 2)
                units.push_back(load_le16(entry.value.data() + i));
              while (!units.empty() && units.back() == 0) units.pop_back();
              return units;
            }
          }
        } catch (const pe::Error &) {
          // A damaged block has no strings to tell.
        }
        // Reached after the first leaf, whatever it held, so later names and languages are not
        // tried.
        return {};
      }
  }
  return {};
}

}  // namespace packer
