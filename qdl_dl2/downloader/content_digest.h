// The MD5 of a download's bytes worked out on a thread of its own, so the network thread that
// hands the bytes over only copies them: the digest no longer holds the socket back. The bytes
// travel in a few large buffers; when every buffer waits for the digest, the one handing bytes
// over waits too, so the memory held stays bounded whatever the download's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/qdl_md5.h"

namespace qdl {

class ContentDigest {
public:
    // Bytes per buffer and buffers at most: 4 MiB held at most.
    static constexpr size_t kBufferSize = 1 << 20;
    static constexpr size_t kBuffers = 4;

    // `also`, when given, sees every piece after the digest took it, on the digest's thread and
    // in order (a copy kept in a file, say).
    explicit ContentDigest(std::function<void(const uint8_t*, size_t)> also = nullptr);
    // Finishes the digest if Finish was not called.
    ~ContentDigest();
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;

    // One thread: appends the bytes, waiting only while every buffer is still being digested;
    // ignored after Finish.
    void Add(const void* data, size_t size);
    // The digest of every byte added, once the thread has taken the last of them; the first call
    // ends the thread, later ones give the same digest.
    void Finish(uint8_t digest[16]);

private:
    typedef std::unique_ptr<uint8_t[]> Buffer;
    struct Filled {
        Buffer buffer;
        size_t size;
    };

    void Run();
    void Hand(Filled filled);

    std::function<void(const uint8_t*, size_t)> m_also;
    qdl_md5_context m_md5;
    uint8_t m_digest[16] = {};
    bool m_finished = false;

    // The buffer being filled (the adding thread's own).
    Buffer m_current;
    size_t m_used = 0;

    std::mutex m_mutex;
    std::condition_variable m_filledReady;
    std::condition_variable m_bufferFree;
    std::deque<Filled> m_filled;
    std::vector<Buffer> m_free;
    size_t m_made = 0;
    bool m_closing = false;
    std::thread m_thread;
};

}  // namespace qdl
