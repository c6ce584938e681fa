// A diagnostics sink for tests: while it lives it keeps every record of every channel (info and
// up, as every sink added through AddSink). Records may come from any thread; `Count` may be
// called while they come, `records` is read once the threads that write have stopped.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag.h"

namespace qdl::test_support {

struct DiagRecorder {
    struct Record {
        int level;
        std::string channel;
        std::string text;
    };

    DiagRecorder() { Diag::AddSink(this, nullptr, &Callback); }
    ~DiagRecorder() { Diag::RemoveSink(this, &Callback); }
    DiagRecorder(const DiagRecorder&) = delete;
    DiagRecorder& operator=(const DiagRecorder&) = delete;

    // Records whose text holds the needle.
    size_t Count(const std::string& needle) const {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (const Record& record : records) n += record.text.find(needle) != std::string::npos;
        return n;
    }

    static void Callback(void* context, int level, const char* channel, const char* text) {
        auto* self = static_cast<DiagRecorder*>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        self->records.push_back({level, channel, text});
    }

    mutable std::mutex lock;
    std::vector<Record> records;
};

}  // namespace qdl::test_support
