#include <windows.h>

#include "os/resources.h"

/// Whether the system's code for a failed look-up means only "not there".
static bool means_absent(DWORD error) {
  return error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
         error == ERROR_RESOURCE_NAME_NOT_FOUND || error == ERROR_RESOURCE_LANG_NOT_FOUND;
}

OsResource os_own_resource(uint16_t type, uint16_t name) {
  OsResource resource = {os_resource_absent, nullptr, 0, 0};
  HRSRC const found = FindResourceA(nullptr, MAKEINTRESOURCEA(name), MAKEINTRESOURCEA(type));
  if (found == nullptr) {
    resource.system_code = GetLastError();
    if (!means_absent(resource.system_code)) resource.status = os_resource_unreadable;
    return resource;
  }
  // A resource of the image is mapped with it: nothing to release.
  HGLOBAL const loaded = LoadResource(nullptr, found);
  const void *const bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  DWORD const length = SizeofResource(nullptr, found);
  if (bytes == nullptr) {
    resource.status = os_resource_unreadable;
    return resource;
  }
  resource.status = os_resource_found;
  resource.bytes = static_cast<const unsigned char *>(bytes);
  resource.length = length;
  return resource;
}

bool os_program_is_console() {
  // The exe's own headers, mapped with it: read in place, nothing to fail.
  auto const base = reinterpret_cast<const unsigned char *>(GetModuleHandleW(nullptr));
  auto const dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  auto const nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}
