// SHELL32's folder dialogs: the file dialog object (CLSID_FileOpenDialog, made through
// CoCreateInstance, in folder mode with FOS_PICKFOLDERS), shell items, the older
// SHBrowseForFolderW and its item lists.
//
// No dialog is drawn by the layer. A dialog that is shown records itself for the test driver
// (platform/user32/test_driver.h: FolderDialogs, AnswerFolderDialog) and takes its answer from
// it; when the driver has given none and windows are shown on a display with no driver on the
// control socket (a person runs the program), the host's folder chooser (zenity) is run as a
// child process and its choice comes back as a Windows path. Without a display and without an
// answer the dialog is cancelled after `user32.message_box_ms`. Like a modal dialog, the calling
// thread keeps dispatching its messages (timers included) while the dialog is open.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/ole32/ole32.h"

#ifndef PLATFORM_HWND_DEFINED
#define PLATFORM_HWND_DEFINED
typedef struct HWND__* HWND;
#endif

// ---- shell items ---------------------------------------------------------------------------

typedef enum _SIGDN : int {
    SIGDN_NORMALDISPLAY = 0,
    SIGDN_PARENTRELATIVEPARSING = (int)0x80018001,
    SIGDN_DESKTOPABSOLUTEPARSING = (int)0x80028000,
    SIGDN_PARENTRELATIVEEDITING = (int)0x80031001,
    SIGDN_DESKTOPABSOLUTEEDITING = (int)0x8004c000,
    SIGDN_FILESYSPATH = (int)0x80058000,
    SIGDN_URL = (int)0x80068000,
    SIGDN_PARENTRELATIVEFORADDRESSBAR = (int)0x8007c001,
    SIGDN_PARENTRELATIVE = (int)0x80080001,
} SIGDN;

typedef ULONG SFGAOF;
typedef DWORD SICHINTF;
struct IBindCtx;
struct IFileDialogEvents;
struct IShellItemFilter;
struct IShellItemArray;

struct IShellItem : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx* pbc, REFGUID bhid, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetParent(IShellItem** ppsi) = 0;
    // FILESYSPATH and DESKTOPABSOLUTEPARSING: the Windows path; NORMALDISPLAY and
    // PARENTRELATIVEPARSING: its last name. A CoTaskMemAlloc string for CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN sigdnName, LPWSTR* ppszName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF sfgaoMask, SFGAOF* psfgaoAttribs) = 0;
    virtual HRESULT STDMETHODCALLTYPE Compare(IShellItem* psi, SICHINTF hint, int* piOrder) = 0;

protected:
    ~IShellItem() = default;
};

// An existing file or folder's item: S_OK; E_INVALIDARG for a null or malformed path;
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when nothing is there. The bind context is ignored.
// Found through GetProcAddress in "shell32.dll" too.
HRESULT SHCreateItemFromParsingName(LPCWSTR pszPath, IBindCtx* pbc, REFIID riid, void** ppv);

// ---- the file dialog -----------------------------------------------------------------------

#define FOS_OVERWRITEPROMPT 0x2
#define FOS_STRICTFILETYPES 0x4
#define FOS_NOCHANGEDIR 0x8
#define FOS_PICKFOLDERS 0x20
#define FOS_FORCEFILESYSTEM 0x40
#define FOS_ALLNONSTORAGEITEMS 0x80
#define FOS_NOVALIDATE 0x100
#define FOS_ALLOWMULTISELECT 0x200
#define FOS_PATHMUSTEXIST 0x800
#define FOS_FILEMUSTEXIST 0x1000
#define FOS_CREATEPROMPT 0x2000
#define FOS_NOREADONLYRETURN 0x8000
typedef DWORD FILEOPENDIALOGOPTIONS;

typedef struct _COMDLG_FILTERSPEC {
    LPCWSTR pszName;
    LPCWSTR pszSpec;
} COMDLG_FILTERSPEC;

typedef enum FDAP { FDAP_BOTTOM = 0, FDAP_TOP = 1 } FDAP;

struct IModalWindow : IUnknown {
    // S_OK when the user picked; HRESULT_FROM_WIN32(ERROR_CANCELLED) when cancelled;
    // E_UNEXPECTED while the dialog is already shown.
    virtual HRESULT STDMETHODCALLTYPE Show(HWND hwndOwner) = 0;

protected:
    ~IModalWindow() = default;
};

// Only what a folder picker uses does something; the rest answer E_NOTIMPL.
struct IFileDialog : IModalWindow {
    virtual HRESULT STDMETHODCALLTYPE SetFileTypes(UINT cFileTypes, const COMDLG_FILTERSPEC* rgFilterSpec) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFileTypeIndex(UINT iFileType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFileTypeIndex(UINT* piFileType) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IFileDialogEvents* pfde, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOptions(FILEOPENDIALOGOPTIONS fos) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOptions(FILEOPENDIALOGOPTIONS* pfos) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultFolder(IShellItem* psi) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFolder(IShellItem* psi) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFolder(IShellItem** ppsi) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentSelection(IShellItem** ppsi) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFileName(LPCWSTR pszName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFileName(LPWSTR* pszName) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTitle(LPCWSTR pszTitle) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOkButtonLabel(LPCWSTR pszText) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFileNameLabel(LPCWSTR pszLabel) = 0;
    // The item picked by the last Show; E_UNEXPECTED before one.
    virtual HRESULT STDMETHODCALLTYPE GetResult(IShellItem** ppsi) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddPlace(IShellItem* psi, FDAP fdap) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultExtension(LPCWSTR pszDefaultExtension) = 0;
    virtual HRESULT STDMETHODCALLTYPE Close(HRESULT hr) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetClientGuid(REFGUID guid) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearClientData() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFilter(IShellItemFilter* pFilter) = 0;

protected:
    ~IFileDialog() = default;
};

struct IFileOpenDialog : IFileDialog {
    virtual HRESULT STDMETHODCALLTYPE GetResults(IShellItemArray** ppenum) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSelectedItems(IShellItemArray** ppsai) = 0;

protected:
    ~IFileOpenDialog() = default;
};

extern const CLSID CLSID_FileOpenDialog;
extern const IID IID_IFileOpenDialog;
extern const IID IID_IFileDialog;
extern const IID IID_IModalWindow;
extern const IID IID_IShellItem;

// ---- the older folder dialog and item lists -----------------------------------------------

typedef struct _SHITEMID {
    USHORT cb;
    BYTE abID[1];
} SHITEMID;
typedef struct _ITEMIDLIST {
    SHITEMID mkid;
} ITEMIDLIST, *LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;

typedef int(CALLBACK* BFFCALLBACK)(HWND hwnd, UINT uMsg, LPARAM lParam, LPARAM lpData);

typedef struct _browseinfoW {
    HWND hwndOwner;
    PCIDLIST_ABSOLUTE pidlRoot;
    LPWSTR pszDisplayName;  // MAX_PATH characters, or null
    LPCWSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
} BROWSEINFOW, *LPBROWSEINFOW;

#define BIF_RETURNONLYFSDIRS 0x00000001
#define BIF_DONTGOBELOWDOMAIN 0x00000002
#define BIF_STATUSTEXT 0x00000004
#define BIF_RETURNFSANCESTORS 0x00000008
#define BIF_EDITBOX 0x00000010
#define BIF_VALIDATE 0x00000020
#define BIF_NEWDIALOGSTYLE 0x00000040
#define BIF_USENEWUI (BIF_NEWDIALOGSTYLE | BIF_EDITBOX)

// Messages to the callback, and messages the callback sends to the dialog window.
#define BFFM_INITIALIZED 1
#define BFFM_SELCHANGED 2
#define BFFM_SETSTATUSTEXTW (WM_USER + 104)
#define BFFM_ENABLEOK (WM_USER + 101)
#define BFFM_SETSELECTIONW (WM_USER + 103)
#define BFFM_SETOKTEXT (WM_USER + 105)
#define BFFM_SETEXPANDED (WM_USER + 106)

// Shows the dialog: lpfn gets BFFM_INITIALIZED with the dialog's window first (which takes
// BFFM_SETSELECTIONW and BFFM_SETEXPANDED with a path, wParam TRUE); the folder the user picked
// as an item list to free through the shell's allocator, or null when cancelled. The display
// name (the folder's last name) goes to pszDisplayName when given. Faults on demand:
// "SHBrowseForFolderW".
PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW lpbi);
// The item list's Windows path into MAX_PATH characters; FALSE for a list that is not a file
// system folder or a path that does not fit.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath);
// The shell's allocator: the task allocator.
HRESULT SHGetMalloc(IMalloc** ppMalloc);
void ILFree(PIDLIST_ABSOLUTE pidl);
