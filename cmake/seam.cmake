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
  extract
  versions)
set(os_seam_headers os/threads.h os/process.h os/format.h os/environment.h os/user_folders.h
    os/files.h)
