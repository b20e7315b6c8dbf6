// What the portable check (scripts/check-portable.sh) must refuse, for its
// own test: a system header and a system type.
#pragma once

#include <windows.h>

DWORD not_portable();
