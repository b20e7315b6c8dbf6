// The record list at the head of a payload's data, as the launcher takes
// it: found, its entries decoded once when they are stored compressed, and
// the one message for data that differs from it.
#pragma once

#include <stddef.h>

#include "rules/record_list.h"

/// The record list at the start of `data` (`length` bytes after the
/// magic), as record_list::find gives it, with the entries of a list stored
/// compressed decoded into a buffer allocated once. A packed list larger
/// than list_entries_capacity, or one whose buffer cannot be had, is given
/// as damaged: the data alone then decides.
record_list::Found payload_find_list(const unsigned char *data, size_t length);

/// Ends the start because the data differs from its record list: the one
/// message for it, wherever the difference is found.
[[noreturn]] void payload_fail_list_mismatch();
