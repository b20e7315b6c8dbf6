// The launcher's steps short of the child, natively, for the hostile
// payload table (tests/native/hostile_payload_test.cpp):
//   unpack_probe <payload file> <target>
// checks the header, opens the stream and runs the real extraction loop
// into <target>, as `probe unpack` does in the Windows tree; prints
// "main: <path>", and at any end "probe peak: <bytes>", this process's
// peak resident set, so that the test can bound the decoder's memory on
// every way out, the failures' ends among them.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fail.h"
#include "extract/extract.h"
#include "payload/payload_header.h"
#include "payload/payload_list.h"
#include "payload/payload_stream.h"
#include "rules/payload_format.h"
#include "rules/record_list.h"

/// Straight to the descriptor, after what the program wrote: a failure
/// ends the process past the runtime's exit.
static void print_peak_memory() {
  rusage usage = {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return;
  fflush(stdout);
  char line[64];
  int const length = snprintf(line, sizeof line, "probe peak: %llu\n",
                              static_cast<unsigned long long>(usage.ru_maxrss) * 1024ull);
  if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) return;
}

/// The payload file as the launcher sees its resource: bytes in memory.
static int unpack(const char *payload_file, const char *target_text) {
  atexit(print_peak_memory);
  fail_call_at_end(print_peak_memory);
  std::u16string const target_path = std::filesystem::path(target_text).u16string();
  const char16_t *const target = target_path.c_str();
  unsigned char *bytes = nullptr;
  size_t length = 0;
  FILE *const file = fopen(payload_file, "rb");
  if (file == nullptr) return 66;
  fseek(file, 0, SEEK_END);
  length = static_cast<size_t>(ftell(file));
  fseek(file, 0, SEEK_SET);
  bytes = static_cast<unsigned char *>(malloc(length > 0 ? length : 1));
  if (bytes == nullptr || fread(bytes, 1, length, file) != length) return 65;
  fclose(file);
  payload_check_header(length > 0 ? bytes : nullptr, length);
  const unsigned char *const data = bytes + payload_format::magic_size;
  size_t const data_length = length - payload_format::magic_size;
  record_list::Found const list = payload_find_list(data, data_length);
  payload_open(data, data_length);
  const char16_t *const main_program_path = list.status == record_list::sound
                                                ? extract_listed_payload(target, list, data, data_length,
                                                                         listed_check_stamp)
                                                : extract_payload(target);
  payload_close();
  printf("main: %s\n", message_text(main_program_path));
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) return 64;
  return unpack(argv[1], argv[2]);
}
