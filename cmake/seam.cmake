# The portable code and the seam beneath it, named once for both trees, the
# layers and scripts/check-portable.sh: the folders whose code includes no
# system header and names no system type, so that the native tree builds
# and tests them (a folder that is made portable joins with one line), and
# the seam's portable headers, which each system's adapter (os/windows/,
# os/posix/) fills in.
set(portable_folders
  rules
  base
  payload
  paths
  progress
  child
  extract
  versions
  # Of the launcher's own folder all but its entry, main.cpp, which stays
  # the system's (wWinMain).
  launcher/config.h launcher/config.cpp)
set(os_seam_headers os/threads.h os/process.h os/format.h os/environment.h os/user_folders.h)
list(APPEND os_seam_headers os/resources.h os/progress_window.h os/child_process.h os/files.h)
# Every folder of the launcher's code, and of them what may include
# <windows.h>: the Windows adapter and the entry. scripts/check-portable.sh
# --windows-header holds the rest to it, and refuses an exception that no
# longer includes it.
set(launcher_folders rules base payload paths extract versions child progress launcher os)
set(windows_only os/windows launcher/main.cpp)
