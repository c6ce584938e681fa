/*
 * Turns a folder the user picks into an install location by appending a given folder name.
 * PickInstallFolder tries the system's file dialog object first and goes to PickWithBrowser only
 * when that object cannot be created. Both start from the parent of the current location and both
 * end in Join, so the length limit holds either way. The dialog is a COM object: on a thread
 * without COM its creation fails and the older browser appears instead.
 */
#include "ui/folder_picker.h"

#include <vector>

#include "foundation/file.h"
#include "foundation/path.h"
#include "foundation/utf.h"
#include "log/log.h"
#include "ui/strings.h"
#include "ui/utf16.h"

namespace Bootstrapper {
namespace {

using CreateItemFunction = HRESULT (*)(LPCWSTR, IBindCtx*, REFIID, void**);

// The pointer returned points into `text`, so the string has to outlive the call that uses it.
const WCHAR* OrNull(const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); }

// The directory part with its trailing separator ("C:\Games\" of "C:\Games\Quendra").
std::string DirectoryPart(const std::string& path) {
    // The directory part is never longer than the whole path, so this size leaves room for the
    // terminator too.
    std::vector<char> dir(path.size() + 1);
    Velmora::Path::Split(path.c_str(), dir.data(), dir.size(), nullptr, 0);
    return dir.data();
}

bool Join(const std::string& picked, const std::string& folderName, std::string& location) {
    if (CombinePath(picked, folderName, location)) return true;
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_WARNING)
        << "The folder picked gives an install location over " << kMaxInstallLocation
        << " characters; the location stays as it was: " << qdra::log::EscapeOutsideText(picked);
    return false;
}

int CALLBACK BrowseCallback(HWND hwnd, UINT message, LPARAM, LPARAM data) {
    // `data` is the `lParam` of PickWithBrowser, a UTF-16 path or 0. The selection can be set only
    // once the dialog's window exists, and TRUE says that the path comes as text, not as an item
    // list.
    if (message == BFFM_INITIALIZED && data) {
        SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, data);
        SendMessageW(hwnd, BFFM_SETEXPANDED, TRUE, data);
    }
    return 0;
}

bool PickWithBrowser(HWND owner, std::string& location, const std::string& folderName) {
    std::vector<char> current(location.begin(), location.end());
    current.push_back('\0');
    // The separator goes first so that the split drops the last folder: "C:\Games\Quendra\" gives
    // "C:\Games\".
    Velmora::Path::RemoveTrailingSeparator(current.data());
    const std::u16string parent = ui::Utf8ToUtf16(DirectoryPart(current.data()));
    location.clear();
    const std::u16string title = ui::Utf8ToUtf16(Strings::Localize("WindowTitle_Choose_Folder"));

    BROWSEINFOW info{};
    info.hwndOwner = owner;
    info.lpszTitle = title.c_str();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    info.lpfn = &BrowseCallback;
    // A bare pointer into `parent`, which therefore has to live until SHBrowseForFolderW returns.
    info.lParam = parent.empty() ? 0 : reinterpret_cast<LPARAM>(parent.c_str());
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
    if (!list) return false;
    bool picked = false;
    WCHAR path[MAX_PATH] = {};
    if (SHGetPathFromIDListW(list, path)) picked = Join(Velmora::String::Utf16ToUtf8String(path, -1), folderName, location);
    IMalloc* allocator = nullptr;
    // The item list belongs to the caller, whether or not it yielded a path, and goes back through
    // the shell's allocator.
    if (SUCCEEDED(SHGetMalloc(&allocator)) && allocator) {
        allocator->Free(list);
        allocator->Release();
    }
    return picked;
}

// Sets the dialog's first folder when the shell offers item creation (older systems do not).
void StartIn(IFileOpenDialog* dialog, const std::string& folder) {
    if (folder.empty() || folder.size() >= MAX_PATH) return;
    HMODULE shell = LoadLibraryW(u"shell32.dll");
    if (!shell) return;
    // Looked up by name, because a direct import would keep the program from loading where the
    // function is missing.
    auto create = reinterpret_cast<CreateItemFunction>(GetProcAddress(shell, "SHCreateItemFromParsingName"));
    IShellItem* item = nullptr;
    HRESULT hr = E_FAIL;
    if (create) {
        const std::u16string wide = ui::Utf8ToUtf16(folder);
        hr = create(wide.c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(&item));
    }
    FreeLibrary(shell);
    if (SUCCEEDED(hr) && item) dialog->SetFolder(item);
    if (item) item->Release();
}

}  // namespace

bool CombinePath(const std::string& first, const std::string& second, std::string& joined) {
    std::vector<char> out(first.size() + second.size() + 3);
    Velmora::Path::Join(out.data(), out.size(), first.c_str(), second.c_str());
    const std::string result = out.data();
    // 260 bytes pass and 261 are refused. `joined` is written only on success, so a refusal leaves
    // the caller's string alone.
    if (result.size() > kMaxInstallLocation) return false;
    joined = result;
    return true;
}

bool PickInstallFolder(HWND owner, std::string& location, const std::string& folderName) {
    const std::string initial = DirectoryPart(location);
    IFileOpenDialog* dialog = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_ALL, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(&dialog))) ||
        !dialog)
        return PickWithBrowser(owner, location, folderName);

    const std::u16string title = ui::Utf8ToUtf16(Strings::Localize("WindowTitle_Choose_Folder"));
    const std::u16string okLabel = ui::Utf8ToUtf16(Strings::Localize("Btn_SelectFolder"));
    dialog->SetTitle(OrNull(title));
    dialog->SetOkButtonLabel(OrNull(okLabel));
    StartIn(dialog, initial);
    // Exactly these: the user may type a folder that does not exist yet.
    dialog->SetOptions(FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);

    bool picked = false;
    IShellItem* result = nullptr;
    if (SUCCEEDED(dialog->Show(owner)) && SUCCEEDED(dialog->GetResult(&result)) && result) {
        LPWSTR name = nullptr;
        if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &name)) && name) {
            std::string path = Velmora::String::Utf16ToUtf8String(name, -1);
            CoTaskMemFree(name);
            // A typed folder that does not exist yields its parent: a missing "D:\Games\New"
            // becomes "D:\Games\", and with "Quendra" the location is "D:\Games\Quendra".
            if (Velmora::File::GetPathType(path.c_str()) == Velmora::File::KIND_NOTHING) path = DirectoryPart(path);
            picked = Join(path, folderName, location);
        }
    }
    if (result) result->Release();
    dialog->Release();
    return picked;
}

}  // namespace Bootstrapper
