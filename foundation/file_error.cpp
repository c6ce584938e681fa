// The per-thread error record of the file module and its chain of messages.
#include <cstring>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/thread_local_storage.h"

namespace Velmora::File {
namespace {

// The chain keeps this many messages; the depth counts on beyond it.
constexpr int32_t kChainLimit = 16;
// Bounds each node's text, which puts the newest message first and the older ones after it.
constexpr size_t kFullTextSize = 4096;

ThreadLocalStorage::TlsSlot g_errorSlot;

void FreeNode(Debug::ErrorInfo* node) {
    Memory::Free(node->fullText);
    Memory::Free(node->message);
    Memory::Free(node);
}

// The record must start zeroed: a null chain is how SetError recognises the first error.
void* MakeRecord(void*) {
    return Memory::AllocateEx(sizeof(ErrorRecord), Memory::FLAG_ZERO, "File::ErrorRecord", __FILE__, __LINE__);
}

void DestroyRecord(void* value) {
    auto* record = static_cast<ErrorRecord*>(value);
    for (Debug::ErrorInfo* node = record->chain; node;) {
        // Read before FreeNode, which releases the node holding the link.
        Debug::ErrorInfo* older = node->older;
        FreeNode(node);
        node = older;
    }
    Memory::Free(record);
}

}  // namespace

ErrorRecord* GetErrorRecord() {
    return static_cast<ErrorRecord*>(ThreadLocalStorage::GetOrCreate(&g_errorSlot, MakeRecord, DestroyRecord));
}

// Puts a new message at the front of the calling thread's chain. Everything is allocated before
// the chain is touched, so running out of memory drops the new message and leaves the old chain as
// it was.
void SetError(uint32_t code, const char* message, uint32_t category) {
    ErrorRecord* record = GetErrorRecord();
    if (!record) return;
    if (!message) message = "";
    Debug::ErrorInfo* head = record->chain;
    const int32_t depth = head ? head->depth + 1 : 0;
    char* fullText = static_cast<char*>(Memory::AllocateEx(kFullTextSize, 0, "ErrorInfo::fullText", __FILE__, __LINE__));
    char* copy = String::Duplicate(message);
    if (!fullText || !copy) {
        Memory::Free(fullText);
        Memory::Free(copy);
        return;
    }
    // Each text carries the earlier ones along: error 2 "A" followed by error 5 "B" gives "[1]
    // err=5 text=B" and then "[0] err=2 text=A". It must be built before the head's fields are
    // replaced.
    String::Format(fullText, kFullTextSize, "[%d] err=%d text=%s\n%s", depth, static_cast<int>(code), message,
                   head ? head->fullText : "");
    if (!head) {
        auto* node = static_cast<Debug::ErrorInfo*>(
            Memory::AllocateEx(sizeof(Debug::ErrorInfo), Memory::FLAG_ZERO, "ErrorInfo", __FILE__, __LINE__));
        if (!node) {
            Memory::Free(fullText);
            Memory::Free(copy);
            return;
        }
        *node = Debug::ErrorInfo{nullptr, depth, fullText, copy, code, category};
        record->chain = node;
        return;
    }
    // The head keeps its identity: its contents move into a new older node.
    auto* older = static_cast<Debug::ErrorInfo*>(
        Memory::AllocateEx(sizeof(Debug::ErrorInfo), Memory::FLAG_ZERO, "ErrorInfo", __FILE__, __LINE__));
    if (!older) {
        Memory::Free(fullText);
        Memory::Free(copy);
        return;
    }
    *older = *head;
    *head = Debug::ErrorInfo{older, depth, fullText, copy, code, category};
    // Depth counts from 0, so depth 15 means sixteen nodes and nothing is dropped. At depth 16
    // there are seventeen: the loop takes fifteen steps to the sixteenth node, which becomes the
    // last, and the one behind it is freed.
    if (depth >= kChainLimit) {
        // Drop the oldest nodes beyond the limit.
        Debug::ErrorInfo* node = head;
        for (int32_t kept = 1; node->older && kept < kChainLimit; ++kept) node = node->older;
        Debug::ErrorInfo* doomed = node->older;
        node->older = nullptr;
        while (doomed) {
            Debug::ErrorInfo* next = doomed->older;
            FreeNode(doomed);
            doomed = next;
        }
    }
}

namespace {

const char* const kDefaultSecureSddl = "D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)";
char g_secureSddl[512];

}  // namespace

// Null or an empty string brings back the default, because the getter tests only the first
// character.
void SetSecureDirectorySddl(const char* sddl) {
    String::Copy(g_secureSddl, sddl ? sddl : "", sizeof g_secureSddl);
}

const char* GetSecureDirectorySddl() { return g_secureSddl[0] ? g_secureSddl : kDefaultSecureSddl; }

}  // namespace Velmora::File
