// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/shell32/shell_dialogs.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/core/faults.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/kernel32.h"
#include "platform/kernel32/module.h"
#include "platform/shell32/folder_chooser.h"
#include "platform/user32/user32.h"

// The header declares these constants extern. Without that earlier declaration, a const at
// namespace scope would be local to this source and other users would not link.
const CLSID CLSID_FileOpenDialog = {0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
const IID IID_IFileOpenDialog = {0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
const IID IID_IFileDialog = {0x42F85136, 0xDB7E, 0x439C, {0x85, 0xF1, 0xE4, 0x07, 0x5D, 0x13, 0x5F, 0xC8}};
const IID IID_IModalWindow = {0xB4DB1657, 0x70D7, 0x485E, {0x8E, 0x3E, 0x6F, 0xCB, 0x5A, 0x5C, 0x18, 0x02}};
const IID IID_IShellItem = {0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};

namespace {

namespace driver = platform::user32::driver;

// Null becomes an empty string, because building a std::u16string from a null pointer is
// undefined.
std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

// The Windows path without a trailing separator, except for a drive's root ("C:\").
std::u16string WithoutTrailingSeparator(std::u16string path) {
    while (path.size() > 3 && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
    // The limit of three units keeps "C:\" whole, while "C:\Games\\" loses both separators.
    // LastName depends on this, since a trailing separator would leave it an empty name.
    return path;
}

// "C:\Games" gives "Games", and a path without a separator is returned whole. A drive root such as
// "C:\" gives an empty name, as nothing follows its separator.
std::u16string LastName(const std::u16string& path) {
    const size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The copy belongs to the caller, who frees it with CoTaskMemFree. On failure *out is not written,
// so a caller must set it to null beforehand, as GetDisplayName does.
HRESULT CopyOut(const std::u16string& text, LPWSTR* out) {
    auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    *out = copy;
    return S_OK;
}

// Reference counting and QueryInterface for an object of the layer that answers to one
// interface line (IUnknown and those `Answers` names).
template <class Interface>
class Counted : public Interface {
public:
    // One pointer serves every accepted IID because the interfaces derive from each other in a
    // single line. A class added with two interface bases would need a separate cast for each.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || Answers(riid)) {
            AddRef();
            *ppv = static_cast<Interface*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The count is kept in a local because refs_ no longer exists after the delete. The atomic
    // decrement lets exactly one caller see zero.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Release deletes through this base, so the destructor must be virtual for the derived one to
    // run. Being protected, it keeps outside code from deleting an object that still has
    // references.
    virtual ~Counted() = default;
    virtual bool Answers(REFIID riid) const = 0;

private:
    // A new object starts with its creator's reference. The creator must either keep it, as Show
    // does with result_, or drop it after QueryInterface.
    std::atomic<ULONG> refs_{1};
};

// The path is set once and never changes, so a dialog and its callers can share one item. The code
// that creates items strips trailing separators first, which LastName needs.
class ShellItem final : public Counted<IShellItem> {
public:
    explicit ShellItem(std::u16string path) : path_(std::move(path)) {}
    const std::u16string& Path() const { return path_; }

    HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParent(IShellItem** ppsi) override {
        if (ppsi) *ppsi = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN sigdnName, LPWSTR* ppszName) override {
        if (!ppszName) return E_POINTER;
        *ppszName = nullptr;
        // The first group gives the full path and the second its last part. Other forms, SIGDN_URL
        // among them, fail with the output already null.
        switch (sigdnName) {
        case SIGDN_FILESYSPATH:
        case SIGDN_DESKTOPABSOLUTEPARSING:
        case SIGDN_DESKTOPABSOLUTEEDITING:
            return CopyOut(path_, ppszName);
        case SIGDN_NORMALDISPLAY:
        case SIGDN_PARENTRELATIVEPARSING:
        case SIGDN_PARENTRELATIVEEDITING:
        case SIGDN_PARENTRELATIVE:
        case SIGDN_PARENTRELATIVEFORADDRESSBAR:
            return CopyOut(LastName(path_), ppszName);
        default:
            return E_INVALIDARG;
        }
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF, SFGAOF* psfgaoAttribs) override {
        if (psfgaoAttribs) *psfgaoAttribs = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Compare(IShellItem*, SICHINTF, int*) override { return E_NOTIMPL; }

private:
    ~ShellItem() override = default;
    bool Answers(REFIID riid) const override { return IsEqualIID(riid, IID_IShellItem); }
    std::u16string path_;
};

// The file dialog in the modes a folder picker uses. One thread uses it at a time, as an
// apartment-threaded object is used.
class FileOpenDialog final : public Counted<IFileOpenDialog> {
public:
    HRESULT STDMETHODCALLTYPE Show(HWND hwndOwner) override {
        // The thread goes on dispatching messages while the dialog is open, so a handler can call
        // Show again on this same object. The flag turns that nested call away.
        if (showing_) return E_UNEXPECTED;
        driver::FolderDialogRecord record;
        record.kind = "open";
        record.title = platform::WideToUtf8(title_);
        record.okLabel = platform::WideToUtf8(okLabel_);
        // Without a folder set, both the record and the chooser get an empty start path.
        record.folder = folder_ ? platform::WideToUtf8(folder_->Path()) : std::string();
        record.options = options_;
        record.owner = hwndOwner;
        showing_ = true;
        std::u16string picked;
        const bool ok = platform::shell32::RunFolderDialog(record, folder_ ? folder_->Path() : std::u16string(), picked);
        // Cleared before the outcome is tested, so a cancelled dialog can be shown again.
        showing_ = false;
        if (!ok) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
        if (result_) result_->Release();
        // The new item's first reference passes to result_, so no AddRef is needed.
        result_ = new ShellItem(WithoutTrailingSeparator(picked));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFileTypes(UINT, const COMDLG_FILTERSPEC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFileTypeIndex(UINT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFileTypeIndex(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IFileDialogEvents*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return E_NOTIMPL; }
    // The flags are stored unexamined and reach the driver through the record that Show fills.
    HRESULT STDMETHODCALLTYPE SetOptions(FILEOPENDIALOGOPTIONS fos) override {
        options_ = fos;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOptions(FILEOPENDIALOGOPTIONS* pfos) override {
        if (!pfos) return E_POINTER;
        *pfos = options_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetDefaultFolder(IShellItem*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFolder(IShellItem* psi) override {
        // Only items of this layer carry a path.
        auto* item = dynamic_cast<ShellItem*>(psi);
        // The cast also yields null for a null psi, so that ends here too and the earlier folder
        // stays.
        if (!item) return E_INVALIDARG;
        // The new reference is taken before the old one is dropped. In the other order, setting
        // the current folder again could delete the item just before it is stored.
        item->AddRef();
        if (folder_) folder_->Release();
        folder_ = item;
        return S_OK;
    }
    // The pointer is written before the test, so the caller gets null along with E_FAIL when no
    // folder was set. On success the caller owns the added reference and must release it.
    HRESULT STDMETHODCALLTYPE GetFolder(IShellItem** ppsi) override {
        if (!ppsi) return E_POINTER;
        *ppsi = folder_;
        if (!folder_) return E_FAIL;
        folder_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentSelection(IShellItem** ppsi) override {
        if (ppsi) *ppsi = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetFileName(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFileName(LPWSTR* pszName) override {
        if (pszName) *pszName = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetTitle(LPCWSTR pszTitle) override {
        title_ = Text(pszTitle);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOkButtonLabel(LPCWSTR pszText) override {
        okLabel_ = Text(pszText);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFileNameLabel(LPCWSTR) override { return E_NOTIMPL; }
    // Works like GetFolder: null is written on failure, and the caller releases the item it
    // receives. The dialog keeps its own reference, so repeated calls return the same item.
    HRESULT STDMETHODCALLTYPE GetResult(IShellItem** ppsi) override {
        if (!ppsi) return E_POINTER;
        *ppsi = result_;
        if (!result_) return E_UNEXPECTED;
        result_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddPlace(IShellItem*, FDAP) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDefaultExtension(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Close(HRESULT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetClientGuid(REFGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ClearClientData() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFilter(IShellItemFilter*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetResults(IShellItemArray** ppenum) override {
        if (ppenum) *ppenum = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSelectedItems(IShellItemArray** ppsai) override {
        if (ppsai) *ppsai = nullptr;
        return E_NOTIMPL;
    }

private:
    // Only the dialog's own references are dropped, so an item that a caller still holds outlives
    // the dialog.
    ~FileOpenDialog() override {
        if (folder_) folder_->Release();
        if (result_) result_->Release();
    }
    bool Answers(REFIID riid) const override {
        return IsEqualIID(riid, IID_IModalWindow) || IsEqualIID(riid, IID_IFileDialog) ||
               IsEqualIID(riid, IID_IFileOpenDialog);
    }
    // The file dialog's defaults: what a plain open dialog checks.
    FILEOPENDIALOGOPTIONS options_ = FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST | FOS_NOCHANGEDIR;
    std::u16string title_;
    std::u16string okLabel_;
    // Each non-null pointer here stands for one reference owned by the dialog.
    ShellItem* folder_ = nullptr;
    ShellItem* result_ = nullptr;
    bool showing_ = false;
};

// On success the count goes from 1 to 2 in QueryInterface and back to 1, leaving the caller as
// sole owner. If the interface is refused, Release takes it from 1 to 0 and deletes the dialog, so
// neither path leaks.
HRESULT MakeFileOpenDialog(REFIID riid, void** ppv) {
    auto* dialog = new FileOpenDialog();
    const HRESULT hr = dialog->QueryInterface(riid, ppv);
    dialog->Release();
    return hr;
}

// The variable exists to run the registration during static initialization, which lets
// CoCreateInstance find the class without an explicit set-up call.
const bool g_registered = platform::com::RegisterClassFactory(CLSID_FileOpenDialog, &MakeFileOpenDialog);

// ---- item lists ----------------------------------------------------------------------------

// An item list of this layer: one item holding a tag and the folder's Windows path (UTF-16 with
// its terminator), then the list's zero terminator.
constexpr BYTE kItemTag[4] = {'T', 'H', 'F', 'S'};
// Two bytes of size and four of tag put the path at offset 6.
constexpr size_t kItemHeader = sizeof(USHORT) + sizeof kItemTag;

// For "C:\Games", 8 units and a terminator take 18 bytes, so the item's size is 24 with the
// header. The block is 26 bytes, as the closing zero lies outside the item. The caller owns the
// block and frees it with ILFree.
PIDLIST_ABSOLUTE MakeItemList(const std::u16string& path) {
    const size_t item = kItemHeader + (path.size() + 1) * sizeof(char16_t);
    // The size field has 16 bits and counts the whole item, so a longer path would be stored with
    // a truncated size.
    if (item > 0xFFFF) return nullptr;
    auto* bytes = static_cast<BYTE*>(CoTaskMemAlloc(item + sizeof(USHORT)));
    if (!bytes) return nullptr;
    const USHORT cb = static_cast<USHORT>(item);
    std::memcpy(bytes, &cb, sizeof cb);
    std::memcpy(bytes + sizeof cb, kItemTag, sizeof kItemTag);
    std::memcpy(bytes + kItemHeader, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    const USHORT end = 0;
    std::memcpy(bytes + item, &end, sizeof end);
    return reinterpret_cast<PIDLIST_ABSOLUTE>(bytes);
}

// Reads back what MakeItemList wrote and refuses other lists. The path may already be altered when
// this returns false, so callers use it only on true.
bool ItemListPath(PCIDLIST_ABSOLUTE pidl, std::u16string& path) {
    if (!pidl) return false;
    const auto* bytes = reinterpret_cast<const BYTE*>(pidl);
    USHORT cb = 0;
    std::memcpy(&cb, bytes, sizeof cb);
    // The smallest item is 8 bytes: the header and a lone terminator. An empty list has size 0 and
    // stops here, before the tag comparison could read past its end. An odd remainder cannot be
    // whole UTF-16 units.
    if (cb < kItemHeader + sizeof(char16_t) || (cb - kItemHeader) % sizeof(char16_t) != 0) return false;
    if (std::memcmp(bytes + sizeof cb, kItemTag, sizeof kItemTag) != 0) return false;
    const size_t units = (cb - kItemHeader) / sizeof(char16_t);
    path.resize(units);
    std::memcpy(path.data(), bytes + kItemHeader, units * sizeof(char16_t));
    // A size of 24 gives (24 - 6) / 2 = 9 units, the last of which must be the terminator. It is
    // then dropped, leaving the 8 units of "C:\Games".
    if (path.back() != u'\0') return false;
    path.pop_back();
    // An inner null is refused because callers hand the path on as a null-terminated string, which
    // would end early there.
    return path.find(u'\0') == std::u16string::npos;
}

// ---- the browse dialog's window ------------------------------------------------------------

constexpr char16_t kBrowseClass[] = u"PlatformBrowseForFolder";

// The record is attached only while SHBrowseForFolderW runs the caller's callback. Outside that
// time, window creation and destruction included, the pointer is null and even the two BFFM
// messages get default handling.
LRESULT CALLBACK BrowseWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* record = reinterpret_cast<driver::FolderDialogRecord*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (record && (message == BFFM_SETSELECTIONW || message == BFFM_SETEXPANDED)) {
        // wParam TRUE: lParam is a path; FALSE: an item list.
        std::u16string path;
        // A null string counts as an empty path, whereas an unreadable item list returns FALSE and
        // leaves the record unchanged.
        if (wParam)
            path = Text(reinterpret_cast<LPCWSTR>(lParam));
        else if (!ItemListPath(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), path))
            return FALSE;
        (message == BFFM_SETSELECTIONW ? record->selection : record->expanded) = platform::WideToUtf8(path);
        return TRUE;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool RegisterBrowseClass() {
    // A second registration of the same class name would fail, so the first outcome is kept for
    // the life of the process, a failure included. Initialization of a local static is also safe
    // against two threads arriving together.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &BrowseWindowProc;
        wc.lpszClassName = kBrowseClass;
        return RegisterClassExW(&wc) != 0;
    }();
    return registered;
}

}  // namespace

HRESULT SHCreateItemFromParsingName(LPCWSTR pszPath, IBindCtx*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!pszPath || !*pszPath) return E_INVALIDARG;
    std::string native;
    std::u16string windows;
    // The conversion also fills in the Windows form, and the item stores that rather than the
    // caller's spelling.
    if (!platform::WindowsToNative(pszPath, native, &windows)) return HRESULT_FROM_WIN32(GetLastError());
    struct stat st {};
    // Files pass as well as folders. Every stat failure is reported as not found, whatever errno
    // says.
    if (::stat(native.c_str(), &st) != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    auto* item = new ShellItem(WithoutTrailingSeparator(windows));
    const HRESULT hr = item->QueryInterface(riid, ppv);
    // Drops the creating reference, which deletes the item if the requested interface was refused.
    item->Release();
    return hr;
}
PLATFORM_EXPORT("shell32.dll", SHCreateItemFromParsingName);

// Runs in two stages: the caller's callback first adjusts the record through a helper window, then
// the dialog runs with the result. Null can mean a cancel, but also a failed window, a failed
// allocation or a path too long for an item list.
PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW lpbi) {
    if (PLATFORM_FAULT("SHBrowseForFolderW")) return nullptr;
    if (!lpbi) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    driver::FolderDialogRecord record;
    record.kind = "browse";
    record.title = platform::WideToUtf8(Text(lpbi->lpszTitle));
    record.options = lpbi->ulFlags;
    record.owner = lpbi->hwndOwner;
    // The dialog's window takes the callback's messages while it sets the dialog up.
    HWND window = nullptr;
    if (RegisterBrowseClass()) {
        // The window has no size and is not made visible; it is there to give the callback a
        // handle for its messages.
        window = CreateWindowExW(0, kBrowseClass, lpbi->lpszTitle, WS_POPUP, 0, 0, 0, 0, lpbi->hwndOwner, nullptr,
                                 nullptr, nullptr);
    }
    if (!window) return nullptr;
    // The callback may send BFFM_SETSELECTIONW with wParam TRUE and "C:\Games" from inside the
    // next call. BrowseWindowProc then stores that path in this record, and it becomes the start
    // folder below.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&record));
    if (lpbi->lpfn) lpbi->lpfn(window, BFFM_INITIALIZED, 0, lpbi->lParam);
    // The record lives on this stack frame, so the window must let go of it before the function
    // returns. Clearing it here also means that messages dispatched while the dialog is open can
    // no longer change the record.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    std::u16string picked;
    const bool ok = platform::shell32::RunFolderDialog(record, platform::Utf8ToWide(record.selection), picked);
    // Comes before the result is tested, so a cancelled dialog does not leave its window behind.
    DestroyWindow(window);
    if (!ok) return nullptr;
    picked = WithoutTrailingSeparator(picked);
    if (lpbi->pszDisplayName) {
        // The buffer holds MAX_PATH units, so a longer name is cut to leave room for the
        // terminator.
        const std::u16string name = LastName(picked).substr(0, MAX_PATH - 1);
        std::memcpy(lpbi->pszDisplayName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    }
    return MakeItemList(picked);
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath) {
    if (!pszPath) return FALSE;
    // Emptied first, so a list that is refused leaves an empty string rather than old text.
    pszPath[0] = u'\0';
    std::u16string path;
    // A path of exactly MAX_PATH units is refused too, since its terminator would not fit.
    if (!ItemListPath(pidl, path) || path.size() >= MAX_PATH) return FALSE;
    std::memcpy(pszPath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return TRUE;
}

// CoGetMalloc accepts no context value but 1. The allocator it returns can free the lists made
// here, because they come from CoTaskMemAlloc.
HRESULT SHGetMalloc(IMalloc** ppMalloc) { return CoGetMalloc(1, ppMalloc); }

void ILFree(PIDLIST_ABSOLUTE pidl) { CoTaskMemFree(pidl); }
