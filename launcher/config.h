// The launcher's configuration: the target directory template and the
// values of {COMPANY}, {PRODUCT} and {VERSION}. Each is what the packer
// stored in the exe (rules/config_format.h), else the value compiled into
// this build. Text is UTF-16, as the packer stores it.
#pragma once

/// Reads the stored configuration once, at start-up, before anything asks
/// for a value: the program's own resource (os/resources.h). An exe with
/// none keeps the compiled-in values. A stored one
/// that cannot be read, is damaged, is of another format or holds a value
/// the packer would refuse ends the process with one "Error, " line and exit
/// code 2: a launcher that fell back to other values would unpack elsewhere.
void config_load();

/// The launch options the packer stored (none when it stored none):
/// whether a failure that no standard stream takes is also shown in a
/// message box (base/fail.h), and whether every start reads every listed
/// file (`pack --check content`) instead of trusting the tree's stamp for
/// files whose size and times match.
bool config_error_box();
bool config_check_content();

/// Whether a long unpacking shows a progress window (progress/progress_window.h).
bool config_progress();

/// Whether this exe is a console program: the packer sets the subsystem
/// in its PE header (the main program's own, unless told otherwise). A
/// console launcher shares its console with the main program.
bool config_console_program();

/// How many other versions of the target's family a start keeps
/// (`pack --keep-versions`): 1 unless stored;
/// config_format::keep_all_versions for all.
unsigned config_keep_versions();

/// The template of the directory the payload is unpacked into.
const char16_t *config_target_template();

/// The values of the {COMPANY}, {PRODUCT} and {VERSION} tokens.
const char16_t *config_company();
const char16_t *config_product();
const char16_t *config_version();
