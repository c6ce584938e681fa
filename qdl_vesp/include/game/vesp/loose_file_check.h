// The loose-file check of an installation made of one file per install-manifest entry: walks the
// entries a tag query selects, forms each file's path under the installation root, asks a status
// function about it and tells a visitor. Repair uses it with an MD5 check and a visitor that
// deletes bad files so the next update fetches them again. Also the storage repair marker,
// "data/MORLRepair.mrk" under a folder. Messages go to the channel "repair".
#pragma once

#include <functional>

#include "qdl_vesp/include/tools/vesp/install_manifest.h"

namespace vesp {

enum ReportStatus : int {
    RS_UNKNOWN = 0,
    RS_CHECKING = 1,  // the visitor's first call for an entry
    RS_GOOD = 2,
    RS_MISSING = 3,     // the file's status cannot be read
    RS_BAD = 4,         // its MD5 differs from the content key
    RS_UNREADABLE = 5,  // it cannot be opened or read for hashing
};

using LooseFileStatusFunction = std::function<ReportStatus(const char* path, const InstallEntry& entry)>;
// False stops the walk.
using LooseFileVisitor = std::function<bool(const char* path, const InstallEntry& entry, ReportStatus status)>;

constexpr const char* kRepairMarkerName = "data/MORLRepair.mrk";

// True when every checked file was good. False as well when the query cannot select (it names a
// tag the manifest does not have): then nothing was checked, which is no proof of anything.
bool LooseFileCheck(const InstallManifest& manifest, const char* tagQuery, const char* root,
                    const LooseFileStatusFunction& status, const LooseFileVisitor& visitor);
ReportStatus CheckLooseFile(const char* path, const InstallEntry& entry);
void LogLooseFileStatus(const char* path, const InstallEntry& entry, ReportStatus status);
// Deletes files of status RS_BAD; always true.
bool RepairProgress(const char* path, const InstallEntry& entry, ReportStatus status);
// The folder joined with "data/MORLRepair.mrk" into out (PathOps::MAX_PATH_LENGTH bytes).
bool GetRepairMarkerPath(char* out, const char* folder);
// The code's decimal text, no terminator; false when the file cannot be written whole.
bool WriteRepairMarker(const char* folder, int code);

}  // namespace vesp
