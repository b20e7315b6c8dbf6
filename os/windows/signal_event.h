// Inside the Windows adapter: the event that holds an OsSignal
// (os/threads.h), for the adapter's own waits on it beside other things.
#pragma once

#include <windows.h>

#include "os/threads.h"

static_assert(sizeof(HANDLE) <= sizeof(OsSignal), "an event's handle fits");

inline HANDLE *os_signal_event(OsSignal *signal) { return reinterpret_cast<HANDLE *>(signal->opaque); }
