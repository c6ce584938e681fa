// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/advapi32/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/advapi32/security.h"
#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/kernel32/ansi.h"

namespace {

// The values index Store::db, so they must stay 0 and 1 as long as that array has two entries.
enum class Hive { kCurrentUser, kLocalMachine };

// HKEY_CLASSES_ROOT is the local machine's Software\Classes here (no per-user classes).
constexpr const char* kClassesRoot = "Software\\Classes";

// What an opened HKEY refers to. It names its key by hive and path and holds no database row, so a
// key can be deleted while handles to it are still open; SetValue checks for that.
class KeyObject : public platform::KernelObject {
public:
    const char* TypeName() const override { return "Key"; }
    Hive hive = Hive::kCurrentUser;
    std::string path;  // UTF-8, components joined by '\', no leading or trailing separator
    // The rights asked for when the key was opened. SetValue and DeleteValue look for
    // KEY_SET_VALUE in them.
    REGSAM access = 0;
};

// Names compare as Windows compares them: by the upper-case form of each UTF-16 unit.
int CompareNoCase(void*, int lengthA, const void* a, int lengthB, const void* b) {
    // SQLite passes text with a length and no promise of a terminator, so the views are built from
    // pointer and length.
    const std::u16string wa = platform::Utf8ToWide(std::string_view(static_cast<const char*>(a), lengthA));
    const std::u16string wb = platform::Utf8ToWide(std::string_view(static_cast<const char*>(b), lengthB));
    const size_t n = wa.size() < wb.size() ? wa.size() : wb.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = platform::ToUpper(wa[i]), y = platform::ToUpper(wb[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // When one name is the start of the other, the shorter sorts first: "Soft" comes before
    // "Software". The tables' primary keys are ordered by this function, so changing the order
    // would invalidate hives already on disk.
    return wa.size() == wb.size() ? 0 : (wa.size() < wb.size() ? -1 : 1);
}

// One connection per hive and process, reopened when the world's prefix changes (tests).
struct Store {
    // Guards prefix and db. Callers take it before OpenHive and keep it until their statements are
    // done, because OpenHive may close and replace the connections.
    std::mutex lock;
    std::string prefix;
    sqlite3* db[2] = {nullptr, nullptr};
};

Store& TheStore() {
    static Store* store = new Store;  // used from static destructors too
    return *store;
}

// How a call reaches its hive. Only a write makes the hive's file: a hive that no process has
// written yet holds its root key and nothing else, and a read finds that out without making the
// file (making it costs a journal and several flushes to the disk).
enum class Reach { kRead, kWrite };

// The hive's connection; null with `absent` set when a read finds no hive file, null alone when
// the file cannot be opened as a hive.
sqlite3* OpenHive(Hive hive, Reach reach, bool& absent) {
    absent = false;
    Store& store = TheStore();
    const std::string& prefix = platform::world::Prefix();
    if (store.prefix != prefix) {
        // Both connections belong to the old prefix, so both are closed, not just the one asked
        // for. The other hive is reopened when it is next used.
        for (sqlite3*& db : store.db) {
            if (db) sqlite3_close_v2(db);
            db = nullptr;
        }
        store.prefix = prefix;
    }
    // A reference into the store: opening below fills the cached slot directly, and each failure
    // path must set it back to null or the next call would return a closed connection.
    sqlite3*& db = store.db[static_cast<int>(hive)];
    if (db) return db;
    const std::string folder = prefix + "/registry";
    const std::string file = folder + (hive == Hive::kCurrentUser ? "/HKCU.db" : "/HKLM.db");
    struct stat info;
    // Only ENOENT means that the hive was never written. Another stat failure goes on to the open,
    // which then reports it as an error and not as an empty hive. The result is not remembered, so
    // a file made later by another process is found by the next read.
    if (reach == Reach::kRead && ::stat(file.c_str(), &info) != 0 && errno == ENOENT) {
        absent = true;
        return nullptr;
    }
    ::mkdir(folder.c_str(), 0700);
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and it has to be closed
        // all the same.
        if (db) sqlite3_close_v2(db);
        db = nullptr;
        return nullptr;
    }
    // Another process may hold the write lock; SQLite retries for up to 10 seconds before a
    // statement gives SQLITE_BUSY, which StoreError turns into ERROR_BUSY.
    sqlite3_busy_timeout(db, 10000);
    // A collation belongs to a connection and not to the file, so it is registered at each open,
    // and before the schema, whose tables name it.
    sqlite3_create_collation(db, "WINCASE", SQLITE_UTF8, nullptr, CompareNoCase);
    // The write-ahead log keeps every change whole: a process killed or a machine losing power
    // in the middle of a write leaves the hive as it was before that change or after it. The
    // log is flushed to the disk when it is copied into the hive, not at every change: like
    // the system's registry, the hive is written lazily, and a power loss may take the last
    // changes back, never a part of one.
    const char* schema =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS keys(path TEXT NOT NULL COLLATE WINCASE PRIMARY KEY);"
        "CREATE TABLE IF NOT EXISTS vals(key TEXT NOT NULL COLLATE WINCASE, name TEXT NOT NULL COLLATE WINCASE,"
        " type INTEGER NOT NULL, data BLOB, PRIMARY KEY(key, name));";
    // A file that is not a usable database fails here. The slot is emptied, so the next call
    // starts again from the open.
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
    return db;
}

// A prepared statement for the life of one call.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        // A failed prepare leaves stmt_ null. The binds then do nothing and Step gives
        // SQLITE_ERROR, so callers can chain the calls and check only the last result.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    bool ok() const { return stmt_ != nullptr; }
    Statement& Text(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which lets callers bind temporaries such
        // as the substr in CreateKey.
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Int(int index, long long value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Statement& Blob(int index, const void* data, int size) {
        // A null pointer would bind SQL NULL, so an empty value passes a non-null pointer with
        // size 0 and is stored as a blob of length zero.
        sqlite3_bind_blob(stmt_, index, size ? data : "", size, SQLITE_TRANSIENT);
        return *this;
    }
    int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Maps the result of a failed step, BEGIN or COMMIT to a Win32 status. Lock conflicts and lack of
// memory keep their meaning; the rest is reported as a damaged registry.
LONG StoreError(int rc) {
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return ERROR_BUSY;
    if (rc == SQLITE_NOMEM) return ERROR_NOT_ENOUGH_MEMORY;
    return ERROR_REGISTRY_CORRUPT;
}

bool KeyExists(sqlite3* db, const std::string& path) {
    if (path.empty()) return true;  // the hive's root
    // The comparison takes the column's WINCASE collation, so the path is found whatever its case.
    Statement query(db, "SELECT 1 FROM keys WHERE path = ?1");
    return query.Text(1, path).Step() == SQLITE_ROW;
}

// Predefined keys are constants and not entries in the handle table, so they are recognised here
// before a lookup. hive and root are set only when the result is true.
bool IsPredefined(HKEY key, Hive& hive, std::string& root) {
    if (key == HKEY_CURRENT_USER) {
        hive = Hive::kCurrentUser;
        root.clear();
        return true;
    }
    if (key == HKEY_LOCAL_MACHINE) {
        hive = Hive::kLocalMachine;
        root.clear();
        return true;
    }
    if (key == HKEY_CLASSES_ROOT) {
        hive = Hive::kLocalMachine;
        root = kClassesRoot;
        return true;
    }
    return false;
}

// The hive and full path of hKey plus lpSubKey ('/' is an ordinary character in key names;
// empty components from doubled separators are dropped). False: not a key handle.
bool Locate(HKEY hKey, const std::string& subKey, Hive& hive, std::string& path, REGSAM* access) {
    std::string base;
    if (IsPredefined(hKey, hive, base)) {
        // A predefined key carries all rights, so for a write through it MayWrite alone decides.
        if (access) *access = KEY_ALL_ACCESS;
    } else {
        auto key = platform::LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(hKey));
        if (!key) return false;
        hive = key->hive;
        base = key->path;
        if (access) *access = key->access;
    }
    path = base;
    size_t start = 0;
    // With base "Software" and subKey "Maker\\Sub" (two separators, 10 characters), the components
    // end at 5, 6 and 10. The middle one is empty and skipped, and start becomes 11, which ends
    // the loop with "Software\Maker\Sub". An empty subKey runs once, adds nothing and leaves the
    // base path.
    while (start <= subKey.size()) {
        size_t end = subKey.find('\\', start);
        if (end == std::string::npos) end = subKey.size();
        if (end > start) {
            if (!path.empty()) path += '\\';
            path.append(subKey, start, end - start);
        }
        start = end + 1;
    }
    return true;
}

// The current user's hive is open to writes; the local machine's, which also holds
// HKEY_CLASSES_ROOT, asks for an administrator process.
bool MayWrite(Hive hive) { return hive == Hive::kCurrentUser || platform::security::ProcessIsAdministrator(); }

// The rights that make an open count as a write. KEY_READ (0x20019) shares no bit with them, so
// reading the local machine needs no elevation, while KEY_WRITE (0x20006) brings KEY_SET_VALUE and
// KEY_CREATE_SUB_KEY.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// The path is kept in the caller's spelling, which may differ in case from the stored one; the
// collation makes both name the same key.
HKEY InsertKey(Hive hive, const std::string& path, REGSAM access) {
    auto key = std::make_shared<KeyObject>();
    key->hive = hive;
    key->path = path;
    key->access = access;
    return reinterpret_cast<HKEY>(platform::InsertHandle(std::move(key)));
}

// Null and empty text become the same thing: the key itself for a subkey name, the default value
// for a value name.
std::string Narrow(LPCWSTR text) { return text ? platform::WideToUtf8(text) : std::string(); }

LONG OpenKey(HKEY hKey, const std::string& subKey, REGSAM sam, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    Hive hive;
    std::string path;
    if (!Locate(hKey, subKey, hive, path, nullptr)) return ERROR_INVALID_HANDLE;
    // This comes before the lookup, so asking for write access to a missing local machine key
    // gives ERROR_ACCESS_DENIED and not ERROR_FILE_NOT_FOUND.
    if ((sam & kWriteRights) && !MayWrite(hive)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(TheStore().lock);
    bool absent = false;
    sqlite3* db = OpenHive(hive, Reach::kRead, absent);
    if (absent) {
        // Without a hive file only an empty path can be opened. HKEY_CLASSES_ROOT has the path
        // "Software\Classes", so even opening it bare fails here.
        if (!path.empty()) return ERROR_FILE_NOT_FOUND;
        *result = InsertKey(hive, path, sam);
        return ERROR_SUCCESS;
    }
    if (!db) return ERROR_REGISTRY_CORRUPT;
    if (!KeyExists(db, path)) return ERROR_FILE_NOT_FOUND;
    *result = InsertKey(hive, path, sam);
    return ERROR_SUCCESS;
}

LONG CreateKey(HKEY hKey, const std::string& subKey, REGSAM sam, PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    Hive hive;
    std::string path;
    if (!Locate(hKey, subKey, hive, path, nullptr)) return ERROR_INVALID_HANDLE;
    if (!MayWrite(hive)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(TheStore().lock);
    bool absent = false;
    // A write reach creates the file and never sets absent, so a null connection can only mean
    // failure.
    sqlite3* db = OpenHive(hive, Reach::kWrite, absent);
    if (!db) return ERROR_REGISTRY_CORRUPT;
    // IMMEDIATE takes the write lock before KeyExists looks. Otherwise another process could
    // create the key between the check and the insert, and both would report REG_CREATED_NEW_KEY.
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return StoreError(rc);
    const bool existed = KeyExists(db, path);
    // The key and every missing parent.
    for (size_t i = 0; !existed && i <= path.size(); ++i) {
        // Each separator and the end of the path close one prefix. For "Software\Maker\Sub" the
        // loop stops at 8, 14 and 18 and inserts "Software", "Software\Maker" and the full path,
        // parents first.
        if (i != path.size() && path[i] != '\\') continue;
        // Parents that are already there are ignored, so only the missing ones are added.
        Statement insert(db, "INSERT OR IGNORE INTO keys(path) VALUES(?1)");
        rc = insert.Text(1, path.substr(0, i)).Step();
        if (rc != SQLITE_DONE) {
            // Takes back the parents inserted so far and ends the transaction. The connection is
            // shared, and a transaction left open would make the next BEGIN fail.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return StoreError(rc);
        }
    }
    rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // A COMMIT that fails with SQLITE_BUSY leaves the transaction open, so it is ended here.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return StoreError(rc);
    }
    *result = InsertKey(hive, path, sam);
    if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
}

// Fetches the whole value into data and leaves the caller's buffer to HandOut, so that
// RegQueryValueExA can convert the text before its size is compared.
LONG QueryValue(HKEY hKey, const std::string& name, LPDWORD type, std::vector<BYTE>& data) {
    Hive hive;
    std::string path;
    if (!Locate(hKey, std::string(), hive, path, nullptr)) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(TheStore().lock);
    bool absent = false;
    sqlite3* db = OpenHive(hive, Reach::kRead, absent);
    if (absent) return ERROR_FILE_NOT_FOUND;
    if (!db) return ERROR_REGISTRY_CORRUPT;
    Statement query(db, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
    const int rc = query.Text(1, path).Text(2, name).Step();
    // No row covers both a missing value and a key deleted since it was opened, as DeleteKey
    // removes the values too.
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return StoreError(rc);
    if (type) *type = static_cast<DWORD>(sqlite3_column_int64(query.get(), 0));
    const BYTE* bytes = static_cast<const BYTE*>(sqlite3_column_blob(query.get(), 1));
    const int size = sqlite3_column_bytes(query.get(), 1);
    // The column's pointer lives only as long as the statement, so the bytes are copied out. An
    // empty blob comes back as null with size 0, which gives an empty range.
    data.assign(bytes, bytes + size);
    return ERROR_SUCCESS;
}

// The Win32 buffer contract of RegQueryValueEx for `data`.
LONG HandOut(const std::vector<BYTE>& data, LPBYTE out, LPDWORD size) {
    // Without a size pointer the call can only ask whether the value exists or what type it has; a
    // buffer of unknown length is refused.
    if (!size) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(data.size());
    // For a 10-byte value and a 4-byte buffer, *size becomes 10 and the buffer is not touched.
    // With a null buffer the test is skipped, and the size is returned with ERROR_SUCCESS.
    if (out && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (out && needed) std::memcpy(out, data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LONG SetValue(HKEY hKey, const std::string& name, DWORD type, const BYTE* data, DWORD size) {
    // Null data is accepted only with size 0, which stores an empty value.
    if (!data && size) return ERROR_NOACCESS;
    Hive hive;
    std::string path;
    REGSAM access = 0;
    if (!Locate(hKey, std::string(), hive, path, &access)) return ERROR_INVALID_HANDLE;
    // Two separate conditions: the handle must have been opened with KEY_SET_VALUE, and the
    // process must be allowed to write to the hive.
    if (!(access & KEY_SET_VALUE) || !MayWrite(hive)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(TheStore().lock);
    bool absent = false;
    sqlite3* db = OpenHive(hive, Reach::kWrite, absent);
    if (!db) return ERROR_REGISTRY_CORRUPT;
    // The handle may outlive its key. Without this check the value would be stored under a path
    // that has no row in keys.
    if (!KeyExists(db, path)) return ERROR_KEY_DELETED;
    // The primary key (key, name) compares without case, so setting "VALUE" replaces "Value" and
    // the row takes the new spelling.
    Statement insert(db, "INSERT OR REPLACE INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
    const int rc = insert.Text(1, path).Text(2, name).Int(3, type).Blob(4, data, static_cast<int>(size)).Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : StoreError(rc);
}

LONG DeleteValue(HKEY hKey, const std::string& name) {
    Hive hive;
    std::string path;
    REGSAM access = 0;
    if (!Locate(hKey, std::string(), hive, path, &access)) return ERROR_INVALID_HANDLE;
    if (!(access & KEY_SET_VALUE) || !MayWrite(hive)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(TheStore().lock);
    bool absent = false;
    // Deleting opens with a read's reach: a hive that has no file holds nothing to delete, and
    // none is made.
    sqlite3* db = OpenHive(hive, Reach::kRead, absent);
    if (absent) return ERROR_FILE_NOT_FOUND;
    if (!db) return ERROR_REGISTRY_CORRUPT;
    Statement remove(db, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
    const int rc = remove.Text(1, path).Text(2, name).Step();
    if (rc != SQLITE_DONE) return StoreError(rc);
    // The DELETE succeeds even when no row matches, so the count of changed rows tells a missing
    // value apart. The lock is still held, so the count belongs to this statement.
    return sqlite3_changes(db) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG DeleteKey(HKEY hKey, const std::string& subKey) {
    Hive hive;
    std::string path;
    if (!Locate(hKey, subKey, hive, path, nullptr)) return ERROR_INVALID_HANDLE;
    if (!MayWrite(hive)) return ERROR_ACCESS_DENIED;
    if (path.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
    std::lock_guard<std::mutex> guard(TheStore().lock);
    bool absent = false;
    sqlite3* db = OpenHive(hive, Reach::kRead, absent);
    if (absent) return ERROR_FILE_NOT_FOUND;
    if (!db) return ERROR_REGISTRY_CORRUPT;
    if (!KeyExists(db, path)) return ERROR_FILE_NOT_FOUND;
    // Subkeys are the paths that start with path + '\' (compared without case, as the keys).
    Statement children(db, "SELECT path FROM keys WHERE length(path) > ?2 AND substr(path, 1, ?2) = ?1 COLLATE WINCASE");
    // The closing separator keeps siblings apart: "Software\MakerX" is not a subkey of
    // "Software\Maker".
    const std::string stem = path + "\\";
    if (children.Text(1, stem).Int(2, static_cast<long long>(stem.size())).Step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    Statement values(db, "DELETE FROM vals WHERE key = ?1");
    values.Text(1, path).Step();
    Statement key(db, "DELETE FROM keys WHERE path = ?1");
    const int rc = key.Text(1, path).Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : StoreError(rc);
}

// String data of the *A forms: ANSI code page bytes <-> the UTF-16 the store keeps.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    (void)ulOptions;
    // When the fault point fires, the error is read from GetLastError and returned as the status,
    // since these functions report through their result.
    if (PLATFORM_FAULT("RegOpenKeyExW")) return static_cast<LONG>(GetLastError());
    return OpenKey(hKey, Narrow(lpSubKey), samDesired, phkResult);
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    (void)ulOptions;
    if (PLATFORM_FAULT("RegOpenKeyExA")) return static_cast<LONG>(GetLastError());
    return OpenKey(hKey, lpSubKey ? lpSubKey : "", samDesired, phkResult);
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    (void)Reserved, (void)lpClass, (void)dwOptions, (void)lpSecurityAttributes;
    if (PLATFORM_FAULT("RegCreateKeyExW")) return static_cast<LONG>(GetLastError());
    // Creating needs a name, whereas RegOpenKeyExW takes null as the key itself. An empty string
    // passes and opens hKey again.
    if (!lpSubKey) return ERROR_BAD_PATHNAME;
    return CreateKey(hKey, Narrow(lpSubKey), samDesired, phkResult, lpdwDisposition);
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    (void)Reserved, (void)lpClass, (void)dwOptions, (void)lpSecurityAttributes;
    if (PLATFORM_FAULT("RegCreateKeyExA")) return static_cast<LONG>(GetLastError());
    if (!lpSubKey) return ERROR_BAD_PATHNAME;
    return CreateKey(hKey, lpSubKey, samDesired, phkResult, lpdwDisposition);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    if (PLATFORM_FAULT("RegQueryValueExW")) return static_cast<LONG>(GetLastError());
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> data;
    const LONG status = QueryValue(hKey, Narrow(lpValueName), lpType, data);
    return status == ERROR_SUCCESS ? HandOut(data, lpData, lpcbData) : status;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    if (PLATFORM_FAULT("RegQueryValueExA")) return static_cast<LONG>(GetLastError());
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    // A local type is needed because lpType may be null, while the conversion below depends on the
    // type.
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    const LONG status = QueryValue(hKey, lpValueName ? lpValueName : "", &type, data);
    if (status != ERROR_SUCCESS) return status;
    if (lpType) *lpType = type;
    if (IsStringType(type)) {
        // The stored bytes are copied into real UTF-16 units before conversion; an odd last byte
        // is half a unit and drops out.
        std::u16string wide(data.size() / 2, u'\0');
        if (!wide.empty()) std::memcpy(wide.data(), data.data(), wide.size() * 2);
        const std::string ansi = platform::WideToAnsi(wide);
        // From here on size means ANSI bytes: "abc" with its terminator is stored as 8 bytes and
        // handed out as 4, and HandOut checks the caller's buffer against the 4.
        data.assign(ansi.begin(), ansi.end());
    }
    return HandOut(data, lpData, lpcbData);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    (void)Reserved;
    if (PLATFORM_FAULT("RegSetValueExW")) return static_cast<LONG>(GetLastError());
    return SetValue(hKey, Narrow(lpValueName), dwType, lpData, cbData);
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    (void)Reserved;
    if (PLATFORM_FAULT("RegSetValueExA")) return static_cast<LONG>(GetLastError());
    // Null data skips the conversion and goes to SetValue, which applies its rule for null there.
    if (IsStringType(dwType) && lpData) {
        const std::u16string wide =
            platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(lpData), cbData));
        // SetValue counts bytes, not characters: 4 ANSI bytes for "abc" and its terminator become
        // 4 units, so 8 bytes are stored.
        return SetValue(hKey, lpValueName ? lpValueName : "", dwType, reinterpret_cast<const BYTE*>(wide.data()),
                        static_cast<DWORD>(wide.size() * 2));
    }
    return SetValue(hKey, lpValueName ? lpValueName : "", dwType, lpData, cbData);
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    if (PLATFORM_FAULT("RegDeleteValueW")) return static_cast<LONG>(GetLastError());
    return DeleteValue(hKey, Narrow(lpValueName));
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    if (PLATFORM_FAULT("RegDeleteValueA")) return static_cast<LONG>(GetLastError());
    return DeleteValue(hKey, lpValueName ? lpValueName : "");
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (PLATFORM_FAULT("RegDeleteKeyW")) return static_cast<LONG>(GetLastError());
    // Null is refused, but an empty name reaches DeleteKey and means the key behind hKey itself.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, Narrow(lpSubKey));
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (PLATFORM_FAULT("RegDeleteKeyA")) return static_cast<LONG>(GetLastError());
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey);
}

LONG RegCloseKey(HKEY hKey) {
    Hive hive;
    std::string root;
    if (IsPredefined(hKey, hive, root)) return ERROR_SUCCESS;
    // The lookup is by type, so a handle of another kind, such as a token, is refused and stays
    // open.
    if (!platform::LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(hKey))) return ERROR_INVALID_HANDLE;
    platform::RemoveHandle(reinterpret_cast<HANDLE>(hKey));
    return ERROR_SUCCESS;
}
