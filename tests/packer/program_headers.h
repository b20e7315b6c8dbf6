// The headers of a program Windows x64 would start (an x64 console
// program), and nothing more: what the packer and `verify` look at in a
// main program. Tests that only pack and read back use it as the main
// program; tests that run one use sample_app.exe.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace packer_test {

struct ProgramShape {
  std::uint16_t machine = 0x8664;          // x64
  std::uint16_t characteristics = 0x0022;  // executable, large-address aware
  std::uint16_t magic = 0x20B;             // PE32+
  std::uint16_t subsystem = 3;             // Windows console
};

inline std::string program_headers(const ProgramShape &shape = {}) {
  std::string b(0x40 + 24 + 0xF0, '\0');
  auto put16 = [&](std::size_t at, std::uint16_t value) {
    b[at] = static_cast<char>(value & 0xFF);
    b[at + 1] = static_cast<char>(value >> 8);
  };
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3C] = 0x40;
  std::memcpy(b.data() + 0x40, "PE\0\0", 4);
  put16(0x44, shape.machine);
  put16(0x44 + 16, 0xF0);  // optional header size
  put16(0x44 + 18, shape.characteristics);
  put16(0x58, shape.magic);
  put16(0x58 + 68, shape.subsystem);
  return b;
}

}  // namespace packer_test
