#include "extract/unpack_lock.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include "base/capacities.h"
#include "base/text_format.h"

static HANDLE unpack_mutex = nullptr;

/// 64-bit FNV-1a over the UTF-16 code units, ASCII letters folded, so that
/// the spellings of one path that Windows treats alike share one lock.
static uint64_t path_hash(const wchar_t *path) {
  uint64_t hash = 14695981039346656037ull;
  for (const wchar_t *p = path; *p != L'\0'; ++p) {
    wchar_t const unit = (*p >= L'A' && *p <= L'Z') ? static_cast<wchar_t>(*p - L'A' + L'a') : *p;
    hash = (hash ^ static_cast<uint64_t>(unit)) * 1099511628211ull;
  }
  return hash;
}

static constexpr int unpack_lock_name_capacity = 64;

/// The name of the lock of `target_directory`; `name` holds
/// unpack_lock_name_capacity wide characters.
static void unpack_lock_name(const wchar_t *target_directory, wchar_t *name) {
  // The full path: relative parts, '/' and "." resolved as the file system
  // will resolve them. Should that fail, the text as given still serves.
  static wchar_t full_path[command_line_capacity];
  DWORD const length = GetFullPathNameW(target_directory, command_line_capacity, full_path, nullptr);
  const wchar_t *const path = (length > 0 && length < command_line_capacity) ? full_path : target_directory;
  format_wide(name, unpack_lock_name_capacity, L"Local\\korbix-onefile-unpack-%016I64x",
           static_cast<unsigned long long>(path_hash(path)));
}

void unpack_lock_take(const wchar_t *target_directory) {
  wchar_t name[unpack_lock_name_capacity];
  unpack_lock_name(target_directory, name);
  unpack_mutex = CreateMutexW(nullptr, FALSE, name);
  if (unpack_mutex == nullptr) return;
  DWORD const waited = WaitForSingleObject(unpack_mutex, INFINITE);
  // WAIT_ABANDONED: the last holder died mid-way; this launcher repairs.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(unpack_mutex);
    unpack_mutex = nullptr;
  }
}

void unpack_lock_release() {
  if (unpack_mutex == nullptr) return;
  ReleaseMutex(unpack_mutex);
  CloseHandle(unpack_mutex);
  unpack_mutex = nullptr;
}

HANDLE unpack_lock_try(const wchar_t *target_directory) {
  wchar_t name[unpack_lock_name_capacity];
  unpack_lock_name(target_directory, name);
  HANDLE const mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return nullptr;
  DWORD const waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return mutex;
  CloseHandle(mutex);
  return nullptr;
}

void unpack_lock_drop(HANDLE lock) {
  ReleaseMutex(lock);
  CloseHandle(lock);
}
