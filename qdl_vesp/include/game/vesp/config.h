// Build and CDN configuration files: "name = value" texts stored on the content servers under
// their own keys. A value is a list of items separated by whitespace; the first line of a name
// wins; '#' lines are comments. The build configuration names the manifests, tables and patch
// data of a build, the CDN configuration the archives and indices that hold its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qdl_vesp/include/game/vesp/key.h"

namespace vesp {

// Readers over a byte range that need not be terminated; name is a terminated string.
namespace Config {

// 1 found (value start and length out), 0 absent, -1 when a malformed line comes before the
// name's first line. A null name validates the whole text: 0 well formed, -1 otherwise.
int FindValue(const char* text, size_t length, const char* name, const char** value, size_t* valueLength);
bool IsValid(const char* text, size_t length);
// Items of the value; 0 when absent or malformed before it.
uint32_t CountValues(const char* text, size_t length, const char* name);
// The first n items, each terminated, one after another in buffer, pointed at by items: 1 when
// n were copied, -1 when there are fewer or the buffer is too small (or the text is malformed
// before the name), 0 when absent.
int GetValues(const char* text, size_t length, const char* name, const char** items, uint32_t n, char* buffer,
              size_t bufferSize);
// The first n items as keys (an item of even length starting with an even run of at most 46
// hex digits; the run is the key): 1 when n were read, 0 absent, -1 when there are fewer, one
// is not a key, or the text is malformed before the name.
int GetKeys(const char* text, size_t length, const char* name, Key* keys, uint32_t n);
// Every item as a key; absent or empty gives an empty list and true. False (with "bad '%s'
// keys in build configuration", channel "Config") when an item is not a key. A name after a
// malformed line reads as absent.
bool GetKeyList(const char* text, size_t length, const char* name, std::vector<Key>* out);
// Every item as a decimal number (leading digits, trailing text ignored); absent or empty gives
// an empty list and true. False with "bad '%s' in build configuration" when the items need more
// than 20 bytes each with their terminators, "invalid field '%s' in build configuration" for an
// item without leading digits or one that does not fit 64 bits.
bool GetU64List(const char* text, size_t length, const char* name, std::vector<uint64_t>* out);

}  // namespace Config

// For the paired values the first is the content key (or size) of a file, the second its
// encoded key (or size).
struct BuildConfig {
    Key configKey;
    Key root;
    Key patch[2];
    Key patchConfig;
    Key download[2];
    Key partialPriority;
    Key install[2];
    Key encoding[2];
    Key vfsRoot[2];
    uint64_t encodingSize[2] = {};
    uint64_t patchSize[2] = {};
    uint64_t downloadSize[2] = {};
    uint64_t installSize[2] = {};
    uint64_t vfsRootSize[2] = {};
    // No "encoding" key: the build's files are stored as plain data.
    bool plainData = false;

    // Resets every field, then reads the text; false after an error record (channel
    // "BuildConfig", naming configKey) or a list reader's record. configKey is stored on success.
    bool Parse(const char* text, size_t length, const Key& key);
};

struct CdnConfig {
    Key configKey;  // set by the owner before parsing; named in messages
    std::vector<Key> archives;
    std::vector<uint64_t> archiveIndexSizes;  // empty when the file gives none
    std::vector<Key> patchArchives;
    std::vector<uint64_t> patchArchiveIndexSizes;
    Key archiveGroup;
    Key patchArchiveGroup;
    uint64_t archiveGroupIndexSize = 0;
    uint64_t patchArchiveGroupIndexSize = 0;
    Key fileIndex;
    uint64_t fileIndexSize = 0;
    Key patchFileIndex;
    uint64_t patchFileIndexSize = 0;

    // Stops at the first error (record on channel "CdnConfig") and returns false; fields already
    // read stay.
    bool Parse(const char* text, size_t length);
    // Replaces the (patch) archive keys, and the sizes unless sizes is null; a count of 0 drops both.
    void SetArchives(const Key* keys, const uint64_t* sizes, uint32_t count, bool patchArchives);
};

}  // namespace vesp
