// Command lines for CreateProcessW, written so that the usual splitting
// (CommandLineToArgvW, the C runtime's) gives every argument back as it was.
// Shared by the tests and the benchmark's runner.
#pragma once

#include <string>
#include <vector>

namespace test_support {

/// Quotes one argument so that the usual command-line splitting gives it
/// back unchanged.
std::wstring quote_argument(const std::wstring &argument);

/// `program` and then each argument, each quoted as needed, one space apart.
std::wstring command_line_of(const std::wstring &program, const std::vector<std::wstring> &arguments);

}  // namespace test_support
