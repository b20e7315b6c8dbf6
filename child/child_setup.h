// What the child is given: three variables in the inherited environment and
// a command line made from the launcher's own.
#pragma once

/// Sets KORBIX_ONEFILE_PARENT (this process id), KORBIX_ONEFILE_DIRECTORY
/// (the directory of the launcher's executable) and KORBIX_ORIGINAL_ARGV0
/// (the launcher's first argument as its caller wrote it), in that order.
void set_child_environment();

/// The child command line: the launcher's full path, quoted where the
/// splitting rules need it, followed by the rest of the launcher's own
/// command line exactly as its caller wrote it, the spaces before each
/// argument included, so that whatever parser the child uses reads what the
/// caller wrote. A static, writable buffer of 32768 UTF-16 units. Fails
/// with a message and exit code 2 when the result does not fit; aborts
/// (exit code 3) when the system gives no own path.
char16_t *build_child_command_line();

/// The same from a given own path and own command line (the launcher's
/// first argument included), into the same buffer.
char16_t *child_command_line_of(const char16_t *own_path, const char16_t *own_line);
