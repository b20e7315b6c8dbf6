// Which record names the launcher and the packer accept.
#include <gtest/gtest.h>

#include <string>

#include "rules/record_name.h"

namespace {

struct NameCase {
  std::u16string name;
  bool safe;
};

class RecordName : public testing::TestWithParam<NameCase> {};

TEST_P(RecordName, IsAcceptedOnlyWhenItStaysBelowTheTarget) {
  const NameCase &c = GetParam();
  EXPECT_EQ(record_name_is_safe(c.name.data(), c.name.size()), c.safe);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RecordName,
    testing::Values(
        // Plain relative names, also with dots and spaces inside components.
        NameCase{u"app.exe", true}, NameCase{u"lib\\core.dll", true},
        NameCase{u"a/b", true}, NameCase{u"..a", true}, NameCase{u"a..b", true},
        NameCase{u".config", true}, NameCase{u"my file.txt", true},
        NameCase{u"d\\.x\\y", true}, NameCase{u"\u00e9t\u00e9\\\U0001d11e.txt", true},
        // Separators at the start: the root of a drive or a server share.
        NameCase{u"\\x", false}, NameCase{u"/x", false}, NameCase{u"\\\\server\\share\\x", false},
        // Drives and alternate data streams.
        NameCase{u"C:x", false}, NameCase{u"C:\\x", false}, NameCase{u"a\\b:stream", false},
        // Components that Windows reads as "." or "..", or that are empty.
        NameCase{u"..", false}, NameCase{u".", false}, NameCase{u"a\\..\\b", false},
        NameCase{u"a/../b", false}, NameCase{u"a\\..", false}, NameCase{u". .\\x", false},
        NameCase{u"... \\x", false}, NameCase{u" ", false}, NameCase{u"a\\ \\b", false},
        NameCase{u"a\\\\b", false}, NameCase{u"a\\", false}, NameCase{u"a/", false},
        // Trailing dots and spaces, which Windows strips: two names, one file.
        NameCase{u"a.", false}, NameCase{u"a..", false}, NameCase{u"data\\b ", false},
        NameCase{u"x.txt.", false}, NameCase{u"dir.\\f.txt", false}, NameCase{u"d /f", false},
        // Devices, in any case, alone or before a dot, wherever they stand.
        NameCase{u"nul", false}, NameCase{u"NUL.tar.gz", false}, NameCase{u"sub\\CON", false},
        NameCase{u"aux\\x.txt", false}, NameCase{u"nul .txt", false}, NameCase{u"data\\nul", false},
        NameCase{u"Prn", false}, NameCase{u"COM1.dll", false}, NameCase{u"com0", false},
        NameCase{u"lpt9.log", false}, NameCase{u"com\u00b9.txt", false}, NameCase{u"LPT\u00b3", false},
        NameCase{u"conin$", false}, NameCase{u"CONOUT$.x", false}, NameCase{u"a/con", false},
        // Control characters, which Windows does not allow and which would
        // break a message that shows the name.
        NameCase{u"a\x1b[2Jb.txt", false}, NameCase{u"line\nbreak", false}, NameCase{u"tab\there", false},
        NameCase{u"dir\x01\\x", false}, NameCase{std::u16string(u"nul\0byte", 8), false},
        NameCase{u"del\x7f.txt", true},
        // Names that only look like devices are files.
        NameCase{u"console", true}, NameCase{u"nul_", true}, NameCase{u"com10", true},
        NameCase{u"lpt", true}, NameCase{u"com\u00b4", true}, NameCase{u" nul", true},
        NameCase{u"nulx.txt", true}, NameCase{u"x.nul", true}, NameCase{u"conin", true},
        NameCase{u"aux\u00e9", true}));

TEST(RecordName, EmptyNameIsNotAFile) { EXPECT_FALSE(record_name_is_safe(u"", 0)); }

}  // namespace
