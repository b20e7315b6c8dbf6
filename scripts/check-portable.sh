#!/usr/bin/env bash
# Fails when a file of the portable code includes a system header or names
# a system type, so that the code that the native tree builds stays free of
# either system and all of it reaches a system through the seam (os/*.h).
#   check-portable.sh <source root> <folder or file>...
# The folders and files are cmake/seam.cmake's (portable_folders, the
# seam's headers); every .h and .cpp below a folder is read.
#   check-portable.sh --windows-header <source root> <folder>... --except <folder or file>...
# Fails instead when a file below the folders (cmake/seam.cmake's
# launcher_folders) includes <windows.h>, but for the exceptions (its
# windows_only: the Windows adapter and the entry); and when an exception
# includes it nowhere, so that the list names no more than it must.
set -euo pipefail

# sources <root> <folder or file>...: every .h and .cpp they hold, one a
# line, relative to <root>; fails for a path that is not there.
sources() {
  local root=$1 path
  shift
  for path in "$@"; do
    if [ -d "$root/$path" ]; then
      (cd "$root" && find "$path" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
    elif [ -f "$root/$path" ]; then
      echo "$path"
    else
      echo "check-portable: no $path in $root" >&2
      return 2
    fi
  done
}

# The header, in either form and any case; comments are not read.
windows_header='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]windows\.h[>"]'
# grep reads all that sed gives: with -q it would stop at the first match,
# and sed, writing on, would end by SIGPIPE, which pipefail takes for the
# pipeline's answer.
includes_windows_header() { sed 's://.*$::' "$1" | grep -iE "$windows_header" >/dev/null; }

if [ "${1:-}" = --windows-header ]; then
  root=$2
  shift 2
  folders=()
  while [ $# -gt 0 ] && [ "$1" != --except ]; do folders+=("$1"); shift; done
  [ "${1:-}" = --except ] && shift
  exceptions=("$@")
  # Every exception is a path of the source tree, and still needs to be one.
  found=0
  for exception in "${exceptions[@]}"; do
    listed=$(sources "$root" "$exception") || exit 2
    needed=0
    while IFS= read -r file; do
      if includes_windows_header "$root/$file"; then needed=1; break; fi
    done <<<"$listed"
    if [ "$needed" = 0 ]; then
      echo "$exception: includes <windows.h> nowhere: take it out of the exceptions (cmake/seam.cmake)"
      found=1
    fi
  done
  listed=$(sources "$root" "${folders[@]}") || exit 2
  count=0
  while IFS= read -r file; do
    [ -n "$file" ] || continue
    excepted=0
    for exception in "${exceptions[@]}"; do
      case "$file" in "$exception" | "$exception"/*) excepted=1 ;; esac
    done
    [ "$excepted" = 1 ] && continue
    count=$((count + 1))
    if includes_windows_header "$root/$file"; then
      echo "$file: includes <windows.h> outside the Windows adapter and the entry"
      found=1
    fi
  done <<<"$listed"
  if [ "$found" != 0 ]; then
    echo "check-portable: the launcher's code above reaches Windows other than through os/windows/"
    exit 1
  fi
  echo "check-portable: $count files of the launcher outside its exceptions include no <windows.h>"
  exit 0
fi

root=$1
shift

# Headers of Windows (windows.h, any win*, the nt* and shell ones, msvcrt's
# io.h, direct.h, process.h) and of POSIX beyond the C and C++ libraries.
headers='windows\.h|win[^>]*|nt[a-z]*\.h|shl[a-z]*\.h|shellapi\.h|objbase\.h|psapi\.h|tlhelp32\.h|userenv\.h'
headers+='|io\.h|direct\.h|process\.h|unistd\.h|pthread\.h|sys/[^>]*|fcntl\.h|dlfcn\.h|dirent\.h|spawn\.h|poll\.h'
headers+='|termios\.h|sched\.h|semaphore\.h'
include_pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*<($headers)>"
# Types and words that only Windows' headers and pthread.h give.
types='HANDLE|DWORD|UINT|BOOL|BYTE|WORD|LONG|ULONG|LPVOID|LPCWSTR|LPWSTR|WCHAR|SIZE_T|ULONGLONG|LARGE_INTEGER'
types+='|HRESULT|HMODULE|HINSTANCE|HWND|HKEY|WINAPI|CALLBACK|LPTHREAD_START_ROUTINE|INVALID_HANDLE_VALUE'
types+='|SRWLOCK|CONDITION_VARIABLE|OVERLAPPED|SECURITY_ATTRIBUTES|FILETIME|SYSTEM_INFO|WIN32_FIND_DATAW'
types+='|pthread_[a-z_]+|pid_t|ssize_t'
type_pattern="\\b($types)\\b"

files=()
for path in "$@"; do
  if [ -d "$root/$path" ]; then
    while IFS= read -r file; do files+=("$file"); done < <(cd "$root" && find "$path" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
  elif [ -f "$root/$path" ]; then
    files+=("$path")
  else
    echo "check-portable: no $path in $root" >&2
    exit 2
  fi
done

found=0
for file in "${files[@]}"; do
  # Comments may name what the code must not: only the code is read.
  while IFS=: read -r line text; do
    echo "$file:$line: includes a system header: ${text#*#}"
    found=1
  done < <(sed 's://.*$::' "$root/$file" | grep -nE "$include_pattern" || true)
  while IFS=: read -r line text; do
    echo "$file:$line: names a system type: $(grep -oE "$type_pattern" <<<"$text" | head -1)"
    found=1
  done < <(sed 's://.*$::' "$root/$file" | grep -nE "$type_pattern" || true)
done
if [ "$found" != 0 ]; then
  echo "check-portable: the portable code above reaches a system other than through os/*.h"
  exit 1
fi
echo "check-portable: ${#files[@]} files include no system header and name no system type"
