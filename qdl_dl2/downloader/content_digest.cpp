/*
 * Bytes circulate between two threads: Add copies them into the current buffer, Hand queues it
 * once full, and Run digests it and returns it to the free list that Add draws from. The mutex
 * guards the queue, the free list and the closing flag, while the current buffer belongs to the
 * adding thread. Finish queues the partly filled remainder, then joins the thread before reading
 * the MD5 state.
 */
#include "qdl_dl2/downloader/content_digest.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qdl {

ContentDigest::ContentDigest(std::function<void(const uint8_t*, size_t)> also) : m_also(std::move(also)) {
    qdl_md5_init(&m_md5);
    // Started last, since Run uses the MD5 state and the queue at once.
    m_thread = std::thread([this] { Run(); });
}

ContentDigest::~ContentDigest() {
    uint8_t digest[16];
    Finish(digest);
}

void ContentDigest::Add(const void* data, size_t size) {
    // Nothing digests bytes added after the end.
    if (m_finished) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        if (!m_current) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_free.empty() && m_made < kBuffers) {
                ++m_made;
                lock.unlock();
                m_current.reset(new uint8_t[kBufferSize]);
            } else {
                m_bufferFree.wait(lock, [this] { return !m_free.empty(); });
                m_current = std::move(m_free.back());
                m_free.pop_back();
            }
            m_used = 0;
        }
        // A piece may straddle buffers: with 7919-byte pieces, the 133rd puts 3268 bytes in the
        // first buffer and 4651 in the next.
        const size_t taken = std::min(size, kBufferSize - m_used);
        std::memcpy(m_current.get() + m_used, bytes, taken);
        m_used += taken;
        bytes += taken;
        size -= taken;
        if (m_used == kBufferSize) {
            Hand(Filled{std::move(m_current), m_used});
            m_used = 0;
        }
    }
}

void ContentDigest::Hand(Filled filled) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_filled.push_back(std::move(filled));
    }
    m_filledReady.notify_one();
}

void ContentDigest::Finish(uint8_t digest[16]) {
    if (!m_finished) {
        if (m_current && m_used > 0) Hand(Filled{std::move(m_current), m_used});
        m_current.reset();
        m_used = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex so the change can't fall between Run's check and its sleep,
            // which would lose the wakeup and hang the join.
            m_closing = true;
        }
        m_filledReady.notify_one();
        m_thread.join();
        qdl_md5_final(&m_md5, m_digest);
        m_finished = true;
    }
    std::memcpy(digest, m_digest, sizeof m_digest);
}

void ContentDigest::Run() {
    for (;;) {
        Filled filled;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_filledReady.wait(lock, [this] { return !m_filled.empty() || m_closing; });
            // Empty here means closing, so buffers queued before the close are still digested.
            if (m_filled.empty()) return;
            filled = std::move(m_filled.front());
            m_filled.pop_front();
        }
        // The engine takes at most 4 GiB a call; a buffer is far below.
        qdl_md5_update(&m_md5, filled.buffer.get(), static_cast<uint32_t>(filled.size));
        if (m_also) m_also(filled.buffer.get(), filled.size);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Returned only after m_also has run, or Add could overwrite bytes still being read.
            m_free.push_back(std::move(filled.buffer));
        }
        m_bufferFree.notify_one();
    }
}

}  // namespace qdl
