/*
 * Refuses a resource without the magic at its start, testing for null and length before any byte
 * is compared.
 */
#include "payload/payload_header.h"

#include <string.h>

#include "base/fail.h"
#include "rules/payload_format.h"

void payload_check_header(const unsigned char *resource, size_t length) {
  if (resource == nullptr || length < payload_format::magic_size ||
      memcmp(resource, payload_format::magic, payload_format::magic_size) != 0)
    fail_plain("Error, couldn't find attached data header.");
}
