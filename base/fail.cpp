#include "base/fail.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/capacities.h"
#include "base/text_format.h"
#include "os/process.h"

static bool error_box = false;

// A whole failure line: the longest path in UTF-8 (or, escaped, four
// characters for each unit) and the text around it.
static char line[path_capacity * 4 + 1024];

void fail_use_error_box(bool on) { error_box = on; }

static OsStream os_stream(FailStream which) { return which == fail_to_output ? os_standard_output : os_standard_error; }

bool fail_line_unread(FailStream which) { return os_stream_unread(os_stream(which)); }

/// The launcher's file name, the title of the box.
static const wchar_t *box_title() {
  const wchar_t *const name = os_program_name();
  return name != nullptr ? name : L"Error";
}

/// The length of `text` without the line break it may end in.
static size_t without_line_break(const char *text) {
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  return length;
}

/// Shows `text` (one line, UTF-8, its line break left out) when the stream
/// it was written to reaches nothing and the packer asked for a box.
static void show_unread_line(FailStream which, const char *text) {
  if (!error_box || !fail_line_unread(which)) return;
  os_show_message_box(box_title(), text, without_line_break(text));
}

/// Writes `line`, whole, to the stream `which`, after what the C runtime's
/// own streams still hold, and shows it where nothing reads that.
static void report_line(FailStream which) {
  fflush(stdout);
  fflush(stderr);
  os_write_text(os_stream(which), line, strlen(line));
  show_unread_line(which, line);
}

static void (*at_end)() = nullptr;

void fail_call_at_end(void (*last_words)()) { at_end = last_words; }

void fail_end_process(ExitCode code) {
  fflush(stdout);
  fflush(stderr);
  if (at_end != nullptr) at_end();
  os_end_process(code);
}

void fail_plain(const char *message) {
  format_text(line, sizeof line, "%s\n", message);
  report_line(fail_to_output);
  fail_end_process(exit_failure);
}

void fail_os_error(const char *message, uint32_t code) {
  // The code is shown as a signed 32-bit number.
  format_text(line, sizeof line, "%s ([Error %ld] %s)\n", message, static_cast<long>(static_cast<int32_t>(code)),
              os_error_text(code));
  report_line(fail_to_error);
  fail_end_process(exit_failure);
}

static bool is_control(wchar_t unit) {
  uint32_t const value = static_cast<uint32_t>(unit);
  return value < 0x20 || value == 0x7f;
}

/// `text` with each control character as "\xHH", so that no name can
/// break a message into lines or drive a terminal; cut at path_capacity
/// units.
static const wchar_t *escaped(const wchar_t *text) {
  static wchar_t out[path_capacity * 4 + 1];
  size_t at = 0;
  for (size_t i = 0; text[i] != L'\0' && i < path_capacity; ++i) {
    if (!is_control(text[i])) {
      out[at++] = text[i];
      continue;
    }
    static wchar_t const digits[] = L"0123456789abcdef";
    out[at++] = L'\\';
    out[at++] = L'x';
    out[at++] = digits[(text[i] >> 4) & 0xf];
    out[at++] = digits[text[i] & 0xf];
  }
  out[at] = L'\0';
  return out;
}

/// The code point that begins at text[*at], which moves past it. Where
/// wchar_t is 16 bits, wide text is UTF-16: a surrogate pair is one code
/// point. Where it holds code points, each unit is one.
static uint32_t next_code_point(const wchar_t *text, size_t *at) {
  uint32_t const unit = static_cast<uint32_t>(text[*at]);
  ++*at;
  if (sizeof(wchar_t) == 2 && unit >= 0xd800 && unit <= 0xdbff) {
    uint32_t const low = static_cast<uint32_t>(text[*at]);
    if (low >= 0xdc00 && low <= 0xdfff) {
      ++*at;
      return 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    }
  }
  bool const character = unit <= 0x10ffff && (unit < 0xd800 || unit > 0xdfff);
  return character ? unit : 0xfffd;
}

/// Writes `code_point` in UTF-8 at out[*at] if it fits below `capacity`
/// bytes, moving *at past it; false when it does not fit.
static bool put_utf8(uint32_t code_point, char *out, size_t capacity, size_t *at) {
  size_t const bytes = code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
  if (*at + bytes >= capacity) return false;
  if (bytes == 1) {
    out[(*at)++] = static_cast<char>(code_point);
    return true;
  }
  // The lead byte: as many high bits set as the sequence has bytes.
  static unsigned char const lead[] = {0, 0, 0xc0, 0xe0, 0xf0};
  out[(*at)++] = static_cast<char>(lead[bytes] | (code_point >> (6 * (bytes - 1))));
  for (size_t k = bytes - 1; k > 0; --k) out[(*at)++] = static_cast<char>(0x80 | ((code_point >> (6 * (k - 1))) & 0x3f));
  return true;
}

const char *message_text(const wchar_t *text) {
  // Room for the longest path in UTF-8 (up to 4 bytes for each unit,
  // escaped or not).
  static char narrow[path_capacity * 4 + 1];
  const wchar_t *const shown = escaped(text);
  size_t at = 0;
  for (size_t from = 0; shown[from] != L'\0';)
    if (!put_utf8(next_code_point(shown, &from), narrow, sizeof narrow, &at)) break;
  narrow[at] = '\0';
  return narrow;
}

/// UTF-16 text as wide text: the same units where wchar_t is 16 bits,
/// else each character one unit (an unpaired surrogate kept, to be shown
/// as U+FFFD); cut at path_capacity characters, as messages show no more.
static const wchar_t *as_wide(const char16_t *text) {
  if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
    return reinterpret_cast<const wchar_t *>(text);
  } else {
    static wchar_t wide[path_capacity + 1];
    size_t at = 0;
    for (size_t i = 0; text[i] != u'\0' && at < path_capacity; ++i) {
      uint32_t unit = text[i];
      if (unit >= 0xd800 && unit <= 0xdbff && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
        unit = 0x10000 + ((unit - 0xd800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xdc00);
        ++i;
      }
      wide[at++] = static_cast<wchar_t>(unit);
    }
    wide[at] = L'\0';
    return wide;
  }
}

const char *message_text(const char16_t *text) { return message_text(as_wide(text)); }

void fail_template(const char16_t *template_text) { fail_template(as_wide(template_text)); }

void fail_template(const wchar_t *template_text) {
  format_text(line, sizeof line, "Error, couldn't runtime expand spec '%s'.\n", message_text(template_text));
  report_line(fail_to_error);
  abort();
}

void fail_with(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // One unit is kept for the line break.
  format_text_list(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  strcat(line, "\n");
  report_line(fail_to_error);
  fail_end_process(exit_failure);
}
