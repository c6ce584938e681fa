// The interface of an enumerator over the names of an open archive, one name per call of Next.
#pragma once

#include <cstdint>

namespace Velmora::Tarvex {

// Enumeration flags.
enum : uint32_t {
    ENUM_RECURSIVE = 0x1,         // also names in sub-folders
    ENUM_FILES = 0x2,             // report files
    ENUM_FOLDERS = 0x4,           // report folders
    ENUM_DELETION_MARKERS = 0x8,  // report deletion markers (archive enumerators only)
    ENUM_BLOCK_ORDER = 0x10,      // walk the files in the order of their block indexes
};

// Results of Next.
enum : uint32_t {
    ENUM_END = 0,
    ENUM_END_NO_NAME_LIST = 1,  // the archive's name list could not be acquired
    ENUM_FILE = 2,
    ENUM_FOLDER = 3,
    ENUM_DELETION_MARKER = 4,
    ENUM_NAME_TOO_LONG = 6,     // the name did not fit the buffer; the enumeration ends
};

// Made by ZFileOpenArchiveEnumerator, destroyed by ZFileCloseArchiveEnumerator. One thread at a
// time.
class Enumerator {
public:
    virtual ~Enumerator() = default;
    // Prepares the walk; false when the names cannot be listed.
    virtual bool Start() = 0;
    // The next name, relative to the root, into buffer (size bytes with the terminator); one of
    // the results above.
    virtual uint32_t Next(char* buffer, uint32_t size) = 0;
    // Restarts the walk inside path; false when the kind of enumerator cannot.
    virtual bool EnterFolder(const char* path) {
        (void)path;
        return false;
    }
    // Sets the folder the names are reported relative to.
    virtual void SetRoot(const char* path) = 0;
};

}  // namespace Velmora::Tarvex
