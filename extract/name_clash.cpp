#include "extract/name_clash.h"

#include <stdint.h>
#include <string.h>

#include "base/capacities.h"
#include "base/fail.h"
#include "base/text16.h"
#include "os/files.h"
#include "rules/payload_format.h"

// Open addressing over a power of two at least twice the list: a slot
// holds a record's index + 1 (0: empty) and its name's hash. Only the
// slots of a list's size are touched.
static constexpr size_t clash_record_capacity = record_count_capacity;
static constexpr size_t slot_count = 2 * clash_record_capacity;
static uint32_t slot_record[slot_count];
static uint32_t slot_hash[slot_count];

static char16_t folded[record_name_capacity];
static char16_t folded_other[record_name_capacity];
static char16_t clash_text[2 * record_name_capacity + 8];

void name_clash_fold(const record_list::Entry &record, char16_t *to) {
  bool ascii_only = true;
  for (size_t u = 0; u < record.units; ++u) {
    char16_t const unit = record_list::name_unit(record, u);
    to[u] = unit == u'/' ? u'\\' : unit;
    if (unit >= 0x80) ascii_only = false;
  }
  to[record.units] = u'\0';
  // The common name, ASCII alone, folds as the mapping folds it, without a
  // call per name.
  if (ascii_only) {
    for (size_t u = 0; u < record.units; ++u)
      if (to[u] >= u'a' && to[u] <= u'z') to[u] = static_cast<char16_t>(to[u] - u'a' + u'A');
    return;
  }
  os_fold_case(to, record.units);
}

/// FNV-1a over the code units of the name folded into `folded`.
static uint32_t folded_hash(const record_list::Entry &record) {
  name_clash_fold(record, folded);
  uint32_t hash = 2166136261u;
  for (size_t u = 0; u < record.units; ++u) {
    hash = (hash ^ (static_cast<uint32_t>(folded[u]) & 0xff)) * 16777619u;
    hash = (hash ^ (static_cast<uint32_t>(folded[u]) >> 8)) * 16777619u;
  }
  return hash;
}

/// Whether the name now in `folded` and `other` folded are one to Windows.
static bool same_folded_name(const record_list::Entry &record, const record_list::Entry &other) {
  if (record.units != other.units) return false;
  name_clash_fold(other, folded_other);
  return text16_same_units(folded, folded_other, record.units);
}

[[noreturn]] static void fail_clash(const record_list::Entry &first, const record_list::Entry &second) {
  size_t at = 0;
  const record_list::Entry *const pair[2] = {&first, &second};
  for (int k = 0; k < 2; ++k) {
    for (size_t u = 0; u < pair[k]->units; ++u)
      clash_text[at++] = record_list::name_unit(*pair[k], u);
    if (k == 0) at += text16_copy(clash_text + at, u"' and '");
  }
  clash_text[at] = u'\0';
  fail_with("Error, attached data holds two file names that Windows takes for one: '%s'.", message_text(clash_text));
}

void refuse_name_clashes(const record_list::Entry *records, size_t count) {
  if (count > clash_record_capacity) return;
  size_t size = 16;
  while (size < 2 * count) size *= 2;
  memset(slot_record, 0, size * sizeof slot_record[0]);
  for (size_t i = 0; i < count; ++i) {
    uint32_t const hash = folded_hash(records[i]);
    size_t slot = hash & (size - 1);
    for (; slot_record[slot] != 0; slot = (slot + 1) & (size - 1)) {
      const record_list::Entry &earlier = records[slot_record[slot] - 1];
      if (slot_hash[slot] == hash && same_folded_name(records[i], earlier)) fail_clash(earlier, records[i]);
    }
    slot_record[slot] = static_cast<uint32_t>(i + 1);
    slot_hash[slot] = hash;
  }
}
