#pragma once

#include <stddef.h>

/// Checks that the payload resource exists, holds at least the magic and
/// begins with it; otherwise fails with "Error, couldn't find attached data
/// header." (exit code 2).
void payload_check_header(const unsigned char *resource, size_t length);
