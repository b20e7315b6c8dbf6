// The user's own folders that templates name ({HOME}, {CACHE_DIR}), as the
// system's users know them. Portable: the adapter the build links in
// (os/windows/, os/posix/) says where each system keeps them.
#pragma once

#include <stddef.h>

enum OsUserFolder { os_user_folder_profile, os_user_folder_local_app_data };

/// How the folder was found, or that the system has none: read the quick
/// way (where the system keeps it, nothing more loaded), or asked of the
/// system's own, slower, interface.
enum OsUserFolderAnswer { os_user_folder_none, os_user_folder_read, os_user_folder_asked };

/// The least capacity of a folder's buffer: Windows's MAX_PATH, which its
/// folder API writes at most.
constexpr size_t os_user_folder_capacity = 260;

/// Writes the folder to `path` (`capacity` units, at least
/// os_user_folder_capacity); gives os_user_folder_none when the system has
/// none. Each adapter documents its sources.
OsUserFolderAnswer os_user_folder(OsUserFolder folder, char16_t *path, size_t capacity);
