// Whether Windows x64 can start a file as a program, told from its
// headers alone as the file is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pe {

/// The headers that tell whether Windows x64 can start a file as a
/// program, gathered from the file read front to back in pieces of any
/// size, so that a program is not held whole in memory to be checked.
class ProgramHeaders {
 public:
  void add(std::span<const std::uint8_t> piece);

  /// What the file is, when Windows x64 cannot start it as a program
  /// (e.g. "a DLL, not a program"); empty when it can: an x64 or x86
  /// executable for the Windows GUI or console subsystem.
  std::string problem() const;

  /// The Subsystem field (windows_gui, windows_console, ...); 0 when the
  /// headers were cut short.
  std::uint16_t subsystem() const;

 private:
  static constexpr std::size_t dos_size = 64;
  static constexpr std::size_t nt_size = 4 + 20 + 70;  // through the optional header's Subsystem
  std::uint64_t position_ = 0;
  std::uint8_t dos_[dos_size] = {};
  std::uint8_t nt_[nt_size] = {};
  std::size_t nt_got_ = 0;
};

}  // namespace pe
