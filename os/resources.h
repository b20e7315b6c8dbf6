// What the launcher asks of a system about its own image: the bytes of a
// resource stored in it, by type and name (numbers), and whether it is a
// console program.
// Portable: no system header and no system type shows through; the one
// adapter that the build links in (os/windows/, os/posix/) fills it in.
//
// On Windows a resource is one of the exe's own (its resource section,
// neutral language), mapped with the image. A native program has no
// resource section: there the resource of type T and name N is the file
// beside the running program named "<program>.resource-T-N", mapped as it
// is, so that the native tree reads real stored bytes the way the
// launcher does (its tests write such files beside their program).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum OsResourceStatus : unsigned char {
  os_resource_found,
  os_resource_absent,      // the image has none of that type and name
  os_resource_unreadable,  // it may have one, which cannot be had
};

struct OsResource {
  OsResourceStatus status;
  const unsigned char *bytes;  // found: the bytes, in place for the life of the process; else null
  size_t length;               // found: how many; else 0
  uint32_t system_code;        // absent or unreadable: the system's code for why, where it gives one
};

/// The program's own resource of type `type` and name `name`.
OsResource os_own_resource(uint16_t type, uint16_t name);

/// Whether the program is a console program: on Windows what the subsystem
/// of its PE header says (the packer sets it); elsewhere every program is
/// one, sharing the terminal it was started from.
bool os_program_is_console();
