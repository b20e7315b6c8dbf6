// The launcher: unpacks the payload below the target directory, starts the
// main program with the launcher's own arguments and handles, and ends with
// its exit code.
#include <windows.h>

#include <stdlib.h>

#include "child/child_run.h"
#include "child/child_setup.h"
#include "extract/extract.h"
#include "extract/tree_file.h"
#include "extract/unpack_lock.h"
#include "base/capacities.h"
#include "launcher/config.h"
#include "base/fail.h"
#include "rules/payload_format.h"
#include "payload/payload_list.h"
#include "payload/payload_header.h"
#include "payload/payload_stream.h"
#include "rules/record_list.h"
#include "paths/expand.h"
#include "progress/progress_window.h"
#include "versions/retire.h"
#include "versions/versions.h"

static wchar_t target_directory[path_capacity];

/// The configuration's UTF-16 text as the wchar_t text of the callers that
/// still hold it (the same units on Windows); goes once they are UTF-16.
static const wchar_t *wide(const char16_t *text) { return reinterpret_cast<const wchar_t *>(text); }

struct PayloadResource {
  const unsigned char *bytes;  // null when there is no payload resource
  DWORD length;
};

/// The payload resource of the executable itself, read in place.
static PayloadResource locate_payload() {
  HRSRC const resource =
      FindResourceA(nullptr, MAKEINTRESOURCEA(payload_format::resource_id),
                    MAKEINTRESOURCEA(payload_format::resource_type));
  HGLOBAL const loaded = resource != nullptr ? LoadResource(nullptr, resource) : nullptr;
  PayloadResource payload;
  payload.bytes = static_cast<const unsigned char *>(loaded != nullptr ? LockResource(loaded)
                                                                       : nullptr);
  payload.length = resource != nullptr ? SizeofResource(nullptr, resource) : 0;
  return payload;
}

/// The bytes of the tree's files, which a progress bar fills up to: the
/// list's sizes, else what the data says it decodes to (names and record
/// headers included), else 0.
static uint64_t tree_bytes(const record_list::Found &list, const unsigned char *data, size_t data_length) {
  if (list.status != record_list::sound) return payload_decoded_bytes(data, data_length);
  uint64_t total = 0;
  const unsigned char *at = list.entries;
  for (size_t i = 0; i < list.count; ++i) {
    record_list::Entry entry;
    at = record_list::read_entry(at, &entry);
    total += entry.size;
  }
  return total;
}

/// What the packer stored about checking the files of a listed payload.
static ListedCheck listed_check() { return config_check_content() ? listed_check_content : listed_check_stamp; }

/// Unpacks a payload with a sound record list: a tree that is new or
/// incomplete is first seeded from the other versions of its family, so
/// that only what changed is decoded and written.
static const wchar_t *unpack_listed(const record_list::Found &list, const unsigned char *data, size_t data_length) {
  const ListedTree *const tree = extract_listed_check(target_directory, list, data, data_length, listed_check());
  if (tree == nullptr) return extract_payload(target_directory);
  bool const family =
      versions_find_family(target_directory, wide(config_target_template()), wide(config_company()),
                           wide(config_product()));
  if (family && tree->stale > 0) versions_seed(target_directory, *tree);
  const wchar_t *const main_program_path = extract_listed_write(target_directory);
  if (family) {
    versions_record(target_directory, *tree, data, list.list_bytes, data_length);
    versions_mark_running(target_directory);
  }
  extract_listed_end();
  return main_program_path;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The runtime shows its abort and error notices in a message box in a
  // GUI program; the launcher opens no window, so they go to standard error.
  _set_error_mode(_OUT_TO_STDERR);
  // What the packer stored decides the target; a damaged store ends the
  // start here, before anything is unpacked.
  config_load();
  expand_use_names(config_company(), config_product(), config_version());
  fail_use_error_box(config_error_box());
  bool const expanded = expand_path_template(target_directory, wide(config_target_template()),
                                         sizeof target_directory / sizeof(wchar_t));
  PayloadResource const payload = locate_payload();
  if (!expanded) fail_template(wide(config_target_template()));

  child_share_console(config_console_program());
  if (!os_handle_console_events(child_on_console_event))
    fail_plain("Error, failed to register signal handler.");

  payload_check_header(payload.bytes, payload.length);
  const unsigned char *const data = payload.bytes + payload_format::magic_size;
  size_t const data_length = payload.length - payload_format::magic_size;
  // A damaged list is passed over like any skippable frame: the data alone
  // then decides, as for a payload without one.
  record_list::Found const list = payload_find_list(data, data_length);
  payload_open(data, data_length);
  unpack_lock_take(target_directory);
  if (config_progress()) progress_start(config_product(), tree_bytes(list, data, data_length), tree_file_bytes_written);
  const wchar_t *const main_program_path =
      list.status == record_list::sound
          ? unpack_listed(list, data, data_length)
          : extract_payload(target_directory);
  progress_stop();
  payload_close();
  // Released before the child starts: a launcher that it runs must not wait.
  unpack_lock_release();
  // No record, no main program: the data is at fault, not the launch.
  if (main_program_path[0] == L'\0') fail_plain("Error, attached data holds no files.");

  set_child_environment();
  start_child(main_program_path);
  // Old versions retire while the child runs, once its own start had a
  // moment to itself; its end stops that.
  bool const retiring = versions_retiring(target_directory, config_keep_versions());
  if (retiring && !child_ended_within(versions_retire_pause_ms)) versions_retire_start();
  uint32_t const exit_code = wait_for_child();
  if (retiring) versions_retire_stop();
  return static_cast<int>(exit_code);
}
