/*
 * Finds the record list and, only when its entries are packed, unpacks them into a buffer of their
 * own.
 */
#include "payload/payload_list.h"

#include <stdlib.h>

#include "base/capacities.h"
#include "base/fail.h"

static unsigned char *list_entries;  // a packed list's entries, decoded

record_list::Found payload_find_list(const unsigned char *data, size_t length) {
  record_list::Found found = record_list::find(data, length);
  if (found.status != record_list::packed) return found;
  // Set first, so that each early return below gives damaged, not packed.
  found.status = record_list::damaged;
  if (found.entries_bytes > list_entries_capacity) return found;
  // malloc(0) may give null, which would pass for a failure.
  list_entries = static_cast<unsigned char *>(malloc(found.entries_bytes > 0 ? found.entries_bytes : 1));
  if (list_entries == nullptr) return found;
  return record_list::unpack(found, list_entries);
}

void payload_fail_list_mismatch() { fail_plain("Error, attached data's record list does not match its records."); }
