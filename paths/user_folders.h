// The user's own folders that templates name ({HOME}, {CACHE_DIR}), in
// exactly the text the system's folder API (SHGetFolderPathW, current
// path) gives, without loading shell32 for a start.
#pragma once

#include <stddef.h>
#include <wchar.h>

enum UserFolder { user_folder_profile, user_folder_local_app_data };

/// How the folder was found, or that the system has none.
enum UserFolderAnswer { user_folder_none, user_folder_by_registry, user_folder_by_api };

/// Writes the folder to `path` (`capacity` wide characters, at least
/// MAX_PATH); gives user_folder_none when the system has none (a folder
/// that does not exist among others), as the API does. Read where the system keeps it:
/// the profile in the profile list under the user's SID, the local
/// application data in the user's shell folders (redirected or not), whose
/// %USERPROFILE% is that profile: not the environment, which the process
/// may have changed (but for %SystemDrive%, which the system sets in every
/// environment). Where that cannot answer (a value that names any other
/// variable, or none at all), and to decide about a folder that is not
/// there, the API itself answers, and only then is shell32 loaded.
UserFolderAnswer user_folder_path(UserFolder folder, wchar_t *path, size_t capacity);
