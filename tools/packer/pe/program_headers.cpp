/*
 * Gathers two small windows of a file that streams past, the MZ header and the start of the PE
 * header, and judges from them whether Windows x64 can start it. The pieces must be added in file
 * order without gaps, because the position is only a running count. The verdict and the subsystem
 * are meaningful once enough pieces, or the whole file, have been added.
 */
#include "tools/packer/pe/program_headers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/packer/pe/format.h"

namespace pe {

void ProgramHeaders::add(std::span<const std::uint8_t> piece) {
  std::uint64_t const start = position_;
  position_ += piece.size();
  // Runs zero times for a piece that starts past the MZ header.
  for (std::uint64_t p = start; p < std::min<std::uint64_t>(position_, dos_size); ++p) dos_[p] = piece[p - start];
  // The PE header's offset is known only when all 64 bytes are in.
  if (position_ < dos_size) return;
  // Collecting resumes where the last piece stopped. With the PE header at 128 and pieces of 100
  // bytes, the first gives none, the second 72 and the third the remaining 22.
  std::uint64_t const nt_start = u32(std::span<const std::uint8_t>(dos_), dos_pe_offset);
  // The next byte of the headers wanted, from this piece or (for headers
  // that overlap it) from the MZ header kept.
  for (std::uint64_t want = nt_start + nt_got_; nt_got_ < nt_size && want < position_; ++want) {
    // With pieces of 32 bytes and a PE header at 16, the offset becomes known in the second piece,
    // so bytes 16 to 31 must come from the kept MZ header.
    if (want >= start)
      nt_[nt_got_++] = piece[want - start];
    else if (want < dos_size)
      nt_[nt_got_++] = dos_[want];
    else
      break;  // passed in an earlier piece: cannot happen, pieces come in order
  }
}

std::uint16_t ProgramHeaders::subsystem() const {
  // The same offset in PE32 and PE32+ headers.
  std::uint32_t const optional = 4 + coff_field::end;
  // The field fills the last two of the 94 bytes, so it is there only when all of them are.
  return nt_got_ == nt_size ? u16(std::span<const std::uint8_t>(nt_), optional + optional_field::subsystem) : 0;
}

std::string ProgramHeaders::problem() const {
  constexpr std::uint16_t machine_x86 = 0x014C;
  constexpr std::uint16_t magic_pe32 = 0x10B;
  std::span<const std::uint8_t> const nt(nt_);
  if (position_ < 2 || dos_[0] != 'M' || dos_[1] != 'Z')
    return "it is no executable at all (it does not begin with the MZ header)";
  // A file that starts with MZ but ends before its PE signature gets this answer too.
  if (nt_got_ < 4 || std::memcmp(nt_, "PE\0\0", 4) != 0) return "it is an MS-DOS program, not a Windows one (no PE header)";
  // From here on every field read lies within the gathered bytes.
  if (nt_got_ < nt_size) return "its PE header is cut short";
  std::uint32_t const coff = 4;
  std::uint16_t const machine = u16(nt, coff + coff_field::machine);
  std::uint16_t const characteristics = u16(nt, coff + coff_field::characteristics);
  if (characteristics & file_dll) return "it is a DLL, not a program";
  if (!(characteristics & file_executable)) return "it is an object file, not a program";
  if (machine != machine_x64 && machine != machine_x86) {
    char text[96];
    std::snprintf(text, sizeof text, "it is built for another processor (machine type 0x%04X%s), not x64 or x86",
                  machine, machine == 0xAA64 ? ", ARM64" : machine == 0x01C4 ? ", ARM" : "");
    return text;
  }
  std::uint32_t const optional = coff + coff_field::end;
  std::uint16_t const magic = u16(nt, optional + optional_field::magic);
  // Each machine type needs its own magic, and 70 bytes are the least that include the Subsystem
  // field at 68.
  if (magic != (machine == machine_x64 ? magic_pe32_plus : magic_pe32) ||
      u16(nt, coff + coff_field::optional_size) < 70)
    return "its optional header does not fit its machine type";
  std::uint16_t const subsystem = this->subsystem();
  // The empty text means that nothing stands in the way.
  if (subsystem == windows_gui || subsystem == windows_console) return {};
  const char *const kind = subsystem == 1                      ? " (native: a driver or a part of the system)"
                           : subsystem >= 10 && subsystem <= 13 ? " (EFI)"
                                                                : "";
  return "it is for subsystem " + std::to_string(subsystem) + kind +
         ", which Windows does not start as a program (only GUI and console programs)";
}

}  // namespace pe
