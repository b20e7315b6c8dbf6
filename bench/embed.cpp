// Puts a ready payload container into a copy of a launcher with the
// system's resource-update functions, for the window trade-off: the
// payloads of bench_make_payload go in as they are, so that the launcher
// that reads them is the one built by this tree:
//
//   bench_embed <launcher.exe> <output.exe> <payload.bin>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int wmain(int argc, wchar_t **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_embed <launcher.exe> <output.exe> <payload.bin>\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::vector<char> const payload((std::istreambuf_iterator<char>(in)), {});
  std::error_code error;
  std::filesystem::copy_file(argv[1], argv[2], std::filesystem::copy_options::overwrite_existing, error);
  HANDLE const update = error ? nullptr : BeginUpdateResourceW(argv[2], FALSE);
  if (payload.empty() || update == nullptr ||
      !UpdateResourceW(update, RT_RCDATA, MAKEINTRESOURCEW(27), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                       const_cast<char *>(payload.data()), static_cast<DWORD>(payload.size())) ||
      !EndUpdateResourceW(update, FALSE)) {
    std::fprintf(stderr, "bench_embed: cannot put the payload into the copy\n");
    return 2;
  }
  return 0;
}
