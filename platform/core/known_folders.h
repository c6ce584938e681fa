// The fixed folders of the simulated Windows world (the Windows folder, program files, common
// application data, the user's folders, temp) and who the user and the machine are. The user's
// folders live under C:\Users\<user>, the user named by platform.conf `user_name`.
#pragma once

#include <string>
#include <string_view>

namespace platform {

enum class KnownFolder {
    Windows,          // C:\Windows
    System,           // C:\Windows\System32
    ProgramData,      // C:\ProgramData
    ProgramFiles,     // C:\Program Files (x86): the program is a 32-bit one on 64-bit Windows
    UserProfile,      // C:\Users\<user>
    RoamingAppData,   // C:\Users\<user>\AppData\Roaming
    LocalAppData,     // C:\Users\<user>\AppData\Local
    Temp,             // C:\Users\<user>\AppData\Local\Temp
    Documents,        // C:\Users\<user>\Documents
    Desktop,          // C:\Users\<user>\Desktop
    PublicProfile,    // C:\Users\Public
    PublicDesktop,    // C:\Users\Public\Desktop
    PublicDocuments,  // C:\Users\Public\Documents
};

// Windows form of the folder, without a trailing separator. Never fails.
std::u16string KnownFolderPath(KnownFolder folder);

// Creates the folder and its parents when missing. False with GetLastError set.
bool EnsureKnownFolder(KnownFolder folder);

// Creates the folder at a Windows drive path and every missing parent. False with GetLastError
// set (the mapper's errors, or the file system's as Win32 errors).
bool CreateFolderTree(std::u16string_view windowsPath);

// platform.conf `user_name`, else $USER, else "User"; a value that is no valid folder name gives
// "User".
std::u16string UserName();

// platform.conf `computer_name`, else the host name; upper-case, at most 15 characters.
std::u16string ComputerName();

}  // namespace platform
