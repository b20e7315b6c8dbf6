// Puts an application folder into a copy of a built launcher, with the
// system's resource-update functions (so it runs under Windows or Wine):
//
//   stage_launcher <launcher.exe> <output.exe> <folder> <main program>
//
// The main program (a path relative to the folder) becomes the first
// record, every other file follows in name order. For the demo and the
// tests; it refuses the names that the launcher refuses.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extract/record_name.h"
#include "payload/payload_writer.h"

namespace fs = std::filesystem;

namespace {

payload_writer::Bytes read_all(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return payload_writer::Bytes(std::istreambuf_iterator<char>(file), {});
}

/// The record name of `path` below `folder`: backslashes between components.
std::u16string record_name(const fs::path &folder, const fs::path &path) {
  std::wstring name = fs::relative(path, folder).wstring();
  std::replace(name.begin(), name.end(), L'/', L'\\');
  std::u16string result(name.begin(), name.end());
  if (!record_name_is_safe(result.data(), result.size()) || result.size() > 1023)
    throw std::runtime_error("refused file name: " + path.string());
  return result;
}

std::vector<payload_writer::Record> collect(const fs::path &folder, const fs::path &main_program) {
  std::vector<fs::path> others;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !fs::equivalent(entry.path(), main_program))
      others.push_back(entry.path());
  std::sort(others.begin(), others.end());
  std::vector<payload_writer::Record> records;
  records.push_back({record_name(folder, main_program), read_all(main_program)});
  for (const fs::path &path : others) records.push_back({record_name(folder, path), read_all(path)});
  return records;
}

void embed(const fs::path &launcher, const fs::path &output, const payload_writer::Bytes &payload) {
  fs::copy_file(launcher, output, fs::copy_options::overwrite_existing);
  HANDLE const update = BeginUpdateResourceW(output.c_str(), FALSE);
  if (update == nullptr ||
      !UpdateResourceW(update, RT_RCDATA, MAKEINTRESOURCEW(27), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                       const_cast<std::uint8_t *>(payload.data()), static_cast<DWORD>(payload.size())) ||
      !EndUpdateResourceW(update, FALSE))
    throw std::runtime_error("cannot write the payload into " + output.string());
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: stage_launcher <launcher.exe> <output.exe> <folder> <main program>\n");
    return 2;
  }
  try {
    fs::path const folder = fs::absolute(argv[3]);
    std::vector<payload_writer::Record> const records = collect(folder, folder / argv[4]);
    payload_writer::FrameOptions options;
    options.long_distance = true;
    payload_writer::Bytes const payload = payload_writer::write_payload(records, options);
    embed(argv[1], argv[2], payload);
    printf("%zu files, payload of %zu bytes\n", records.size(), payload.size());
    return 0;
  } catch (const std::exception &error) {
    fprintf(stderr, "Error, %s\n", error.what());
    return 2;
  }
}
