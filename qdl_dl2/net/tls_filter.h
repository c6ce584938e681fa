// The TLS engine of one TLS connection: it turns application bytes into TLS records and back
// between two ciphertext buffers, which the connection fills from and drains to its plain TCP
// connection. The TLS library reads and writes those buffers through callbacks that never block:
// a read is served with exactly the bytes asked for or reported as blocked (the filter then
// records how many bytes the library wants), so the connection never reads ahead of the current
// record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_dl2/net/net_error.h"

namespace qdl {

// A byte buffer that starts on inline storage and grows on the heap. A storage replaced by
// growth stays allocated until the next Consume, because a plain send may still be reading it.
class NetworkBuffer {
public:
    static constexpr uint32_t kInlineSize = 24576;
    static constexpr uint32_t kFirstHeapSize = 49152;

    NetworkBuffer() = default;
    ~NetworkBuffer();
    NetworkBuffer(const NetworkBuffer&) = delete;
    NetworkBuffer& operator=(const NetworkBuffer&) = delete;

    // Room for n more bytes behind the held ones: the first heap storage holds at least 49,152
    // bytes, each later one capacity * 3 / 2 + 1,024 (never less than needed). False, with the
    // buffer as it was, when no memory is left.
    bool Reserve(size_t n);
    // n bytes written at Data() + Size() are now held.
    void Commit(size_t n);
    // Drops the first n held bytes, moves the rest to the front and frees retired storages.
    void Consume(size_t n);

    uint8_t* Data() { return m_heap ? m_heap : m_inline; }
    const uint8_t* Data() const { return m_heap ? m_heap : m_inline; }
    size_t Size() const { return m_size; }
    size_t Capacity() const { return m_heap ? m_heapCapacity : kInlineSize; }
    size_t AppendSize() const { return Capacity() - m_size; }
    size_t RetiredCount() const { return m_retired.size(); }

private:
    uint8_t m_inline[kInlineSize];
    uint8_t* m_heap = nullptr;
    uint32_t m_heapCapacity = 0;
    std::vector<uint8_t*> m_retired;
    uint32_t m_size = 0;
};

// The interface the TLS connection drives, one per connection, used under its lock.
class NetworkFilter : public vmr::atomic_ref_count_base<NetworkFilter> {
public:
    enum State : uint32_t {
        STATE_IDLE = 0,          // nothing to do
        STATE_WANTS_DATA = 1,    // ciphertext wanted (RecvAppendSize bytes)
        STATE_HAS_OUTPUT = 2,    // ciphertext waiting to be sent
        STATE_FAILED = 3,
    };

    ~NetworkFilter() override = default;
    virtual const uint8_t* SendData() = 0;
    virtual size_t SendSize() = 0;
    // The socket has sent the first n bytes of SendData.
    virtual void ConsumeSend(size_t n) = 0;
    virtual uint8_t* RecvAppendData() = 0;
    // Exactly the bytes the library still lacks; asked only in STATE_WANTS_DATA.
    virtual size_t RecvAppendSize() = 0;
    // n bytes were written at RecvAppendData; the filter's error.
    virtual NetError CommitRecv(size_t n) = 0;
    virtual uint32_t GetState() = 0;
    virtual NetError GetError() = 0;
    // Decrypts at most *size bytes; *size receives the count (0: nothing complete yet, or the end
    // of the stream, which EndOfStream tells apart).
    virtual NetError Recv(uint8_t* buffer, size_t* size) = 0;
    // Encrypts at most *size bytes; *size receives the count taken (0: offer the same bytes again
    // later).
    virtual NetError Send(const uint8_t* buffer, size_t* size) = 0;
    // True once the peer has closed the TLS stream in order (a closing alert).
    virtual bool EndOfStream() = 0;
};

struct TLSNetworkFilterParams {
    enum Mode : uint32_t { MODE_CLIENT = 0, MODE_SERVER = 1 };
    uint32_t mode = MODE_CLIENT;
    // Application protocols in order of preference (may be empty).
    std::vector<const char*> protocols;
    // Client mode: the name (or address literal) the server's certificate must name.
    const char* hostName = nullptr;
    // Server mode: the certificate chain and key PEM files (native paths).
    std::string serverCertificateFile;
    std::string serverKeyFile;
};

// Builds a filter and runs its first negotiation step (a client's first handshake message then
// waits in the send buffer). Clients verify the server's chain against the trusted roots (the
// world's CA setting, else the system's) and its name. NET_ERR_INVALID_ARGUMENT for a client
// without a host name; NET_ERR_FAILURE when the library cannot set the connection up.
NetError CreateTLSNetworkFilter(vmr::intrusive_ptr<NetworkFilter>* out, TLSNetworkFilterParams&& params);

// The process's TLS failure counters, as the statistics record reports them.
struct TLSErrorCounters {
    uint32_t negotiation;
    uint32_t receive;
    uint32_t send;
    int32_t lastError;
};
TLSErrorCounters ReadTLSErrorCounters();

}  // namespace qdl
