// The TLS filter over OpenSSL's libssl. A BIO of our own connects the library to the filter's two
// ciphertext buffers: its write appends to the send buffer (up to 1 MiB of unsent ciphertext),
// its read hands over exactly the bytes asked for or reports a blocked read and records how many
// bytes the library wants. With read-ahead off the library asks for a record header, then for
// the record's body, so no ciphertext is read ahead of a record.
//
// The log texts ("S2N TLS ... failed: ...") and the statistics keys ("last_s2nerr") are the ones
// log readers and telemetry already know; they keep their names whichever TLS library runs.
#include "qdl_dl2/net/tls_filter.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/ca_bundle.h"
#include "qdl_base/source/base/analytic_message.h"
#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/exit_registry.h"
#include "qdl_base/source/base/static_mutex.h"
#include "qdl_dl2/net/net_log.h"
#include "qdl_dl2/net/tls_network.h"

namespace qdl {

namespace {

constexpr const char* kChannel = "Network";
constexpr size_t kMaxUnsentCiphertext = 1048576;

// Updated by every network thread's filters, read and reset by the report.
std::atomic<uint32_t> g_negotiationErrors{0};
std::atomic<uint32_t> g_receiveErrors{0};
std::atomic<uint32_t> g_sendErrors{0};
std::atomic<int32_t> g_lastError{0};

StaticMutex g_libraryLock;
bool g_libraryInitialized = false;
BIO_METHOD* g_bioMethod = nullptr;

void CleanUpLibrary(void*) {
    StaticMutex::Guard held(g_libraryLock);
    // OpenSSL releases its own state when the process ends, after every other user of it (curl,
    // the signature checks) has finished; the filter's BIO kind stays for any connection that is
    // destroyed later still.
    g_libraryInitialized = false;
}

}  // namespace

NetworkBuffer::~NetworkBuffer() {
    for (uint8_t* storage : m_retired) std::free(storage);
    std::free(m_heap);
}

bool NetworkBuffer::Reserve(size_t n) {
    const size_t need = m_size + n;
    if (need <= Capacity()) return true;
    size_t capacity;
    if (!m_heap) {
        capacity = need > kFirstHeapSize ? need : kFirstHeapSize;
    } else {
        capacity = static_cast<size_t>(m_heapCapacity) * 3 / 2 + 1024;
        if (capacity < need) capacity = need;
    }
    if (capacity > UINT32_MAX) return false;
    auto* storage = static_cast<uint8_t*>(std::malloc(capacity));
    if (!storage) return false;
    std::memcpy(storage, Data(), m_size);
    if (m_heap) {
        try {
            m_retired.push_back(m_heap);
        } catch (const std::bad_alloc&) {
            std::free(storage);
            return false;
        }
    }
    m_heap = storage;
    m_heapCapacity = static_cast<uint32_t>(capacity);
    return true;
}

void NetworkBuffer::Commit(size_t size) {
    if (!QDL_CHECK(size <= AppendSize())) size = AppendSize();
    m_size += static_cast<uint32_t>(size);
}

void NetworkBuffer::Consume(size_t size) {
    if (!QDL_CHECK(size <= m_size)) size = m_size;
    m_size -= static_cast<uint32_t>(size);
    if (m_size != 0) std::memmove(Data(), Data() + size, m_size);
    for (uint8_t* storage : m_retired) std::free(storage);
    m_retired.clear();
}

namespace {

class TLSNetworkFilterImplOpenSSL {
public:
    explicit TLSNetworkFilterImplOpenSSL(TLSNetworkFilterParams&& params) : m_params(std::move(params)) {}

    ~TLSNetworkFilterImplOpenSSL() {
        // No closing alert: a connection simply ends. SSL_free also frees the BIO.
        if (m_ssl) SSL_free(m_ssl);
        if (m_config) SSL_CTX_free(m_config);
    }

    NetError Init() {
        InitializeTLSLibrary();
        const bool client = m_params.mode == TLSNetworkFilterParams::MODE_CLIENT;
        if (client && (!m_params.hostName || !*m_params.hostName)) return NET_ERR_INVALID_ARGUMENT;
        ERR_clear_error();
        m_config = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
        if (!m_config) return LogSetupFailure("configuration");
        if (client) {
            SSL_CTX_set_verify(m_config, SSL_VERIFY_PEER, nullptr);
            const std::string bundle = platform::net::CaBundle();
            const int loaded = bundle.empty() ? SSL_CTX_set_default_verify_paths(m_config)
                                              : SSL_CTX_load_verify_locations(m_config, bundle.c_str(), nullptr);
            if (loaded != 1) return LogSetupFailure("trusted roots");
        } else if (SSL_CTX_use_certificate_chain_file(m_config, m_params.serverCertificateFile.c_str()) != 1 ||
                   SSL_CTX_use_PrivateKey_file(m_config, m_params.serverKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            return LogSetupFailure("server certificate");
        }
        if (!m_params.protocols.empty()) {
            std::string wire;
            for (const char* name : m_params.protocols) {
                const size_t length = std::strlen(name);
                if (length == 0 || length > 255) return NET_ERR_INVALID_ARGUMENT;
                wire += static_cast<char>(length);
                wire += name;
            }
            if (client && SSL_CTX_set_alpn_protos(m_config, reinterpret_cast<const unsigned char*>(wire.data()),
                                                  static_cast<unsigned>(wire.size())) != 0) {
                return LogSetupFailure("protocol preferences");
            }
        }
        SSL_CTX_set_mode(m_config, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Exact reads: the BIO is asked only for the bytes of the current record.
        SSL_CTX_set_read_ahead(m_config, 0);

        m_ssl = SSL_new(m_config);
        if (!m_ssl) return LogSetupFailure("connection");
        BIO* bio = nullptr;
        {
            StaticMutex::Guard held(g_libraryLock);
            if (g_bioMethod) bio = BIO_new(g_bioMethod);
        }
        if (!bio) return LogSetupFailure("connection");
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(m_ssl, bio, bio);
        if (client) {
            SSL_set_connect_state(m_ssl);
            X509_VERIFY_PARAM* verify = SSL_get0_param(m_ssl);
            // An address literal is checked against the certificate's addresses and sent without a
            // server name; a name is both checked and sent.
            if (X509_VERIFY_PARAM_set1_ip_asc(verify, m_params.hostName) != 1) {
                ERR_clear_error();
                if (SSL_set1_host(m_ssl, m_params.hostName) != 1 || SSL_set_tlsext_host_name(m_ssl, m_params.hostName) != 1) {
                    return LogSetupFailure("server name");
                }
            }
        } else {
            SSL_set_accept_state(m_ssl);
        }
        Negotiate();
        return NET_OK;
    }

    // The library's write: appends to the send buffer, up to 1 MiB of unsent ciphertext. The
    // count taken; -1 (errno EAGAIN) for a write that would block; -2 when memory is short.
    int SendCallback(const uint8_t* data, size_t length) {
        const size_t held = m_sendBuffer.Size();
        size_t n = held >= kMaxUnsentCiphertext ? 0 : kMaxUnsentCiphertext - held;
        if (n > length) n = length;
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        // No memory: the library sees a failed write and the connection fails.
        if (!m_sendBuffer.Reserve(n)) return -2;
        std::memcpy(m_sendBuffer.Data() + held, data, n);
        m_sendBuffer.Commit(n);
        return static_cast<int>(n);
    }

    // The library's read: exactly `length` bytes, or blocked (-1, errno EAGAIN) with `length`
    // recorded as wanted and room reserved for the missing bytes; -2 when memory is short.
    int RecvCallback(uint8_t* buffer, size_t length) {
        const size_t held = m_recvBuffer.Size();
        if (length > held) {
            if (!m_recvBuffer.Reserve(length - held)) return -2;
            errno = EAGAIN;
            m_wanted = static_cast<uint32_t>(length);
            return -1;
        }
        std::memcpy(buffer, m_recvBuffer.Data(), length);
        m_recvBuffer.Consume(length);
        m_wanted = 0;
        return static_cast<int>(length);
    }

    const uint8_t* SendData() { return m_sendBuffer.Data(); }
    size_t SendSize() { return m_sendBuffer.Size(); }

    void ConsumeSend(size_t size) {
        if (!QDL_CHECK(size <= m_sendBuffer.Size())) size = m_sendBuffer.Size();
        m_sendBuffer.Consume(size);
        if (m_negotiating) Negotiate();
    }

    uint8_t* RecvAppendData() { return m_recvBuffer.Data() + m_recvBuffer.Size(); }

    size_t RecvAppendSize() {
        const size_t held = m_recvBuffer.Size();
        const size_t missing = m_wanted > held ? m_wanted - held : 0;
        const size_t room = m_recvBuffer.AppendSize();
        return missing < room ? missing : room;
    }

    NetError CommitRecv(size_t size) {
        if (!QDL_CHECK(size <= m_recvBuffer.AppendSize())) size = m_recvBuffer.AppendSize();
        m_recvBuffer.Commit(size);
        if (m_negotiating && m_recvBuffer.Size() == m_wanted) Negotiate();
        return m_error;
    }

    uint32_t GetState() {
        if (m_error != NET_OK) return NetworkFilter::STATE_FAILED;
        if (m_sendBuffer.Size() != 0) return NetworkFilter::STATE_HAS_OUTPUT;
        if (m_recvBuffer.Size() < m_wanted) return NetworkFilter::STATE_WANTS_DATA;
        return NetworkFilter::STATE_IDLE;
    }

    NetError GetError() { return m_error; }

    NetError Recv(uint8_t* buffer, size_t* size) {
        if (m_negotiating && Negotiate()) {
            *size = 0;
            return m_error;
        }
        if (m_error != NET_OK) return m_error;
        if (m_recvBuffer.Size() < m_wanted || m_endOfStream) {
            *size = 0;
            return NET_OK;
        }
        ERR_clear_error();
        size_t count = 0;
        const int r = SSL_read_ex(m_ssl, buffer, *size, &count);
        if (r == 1) {
            *size = count;
            return NET_OK;
        }
        *size = 0;
        const int code = SSL_get_error(m_ssl, r);
        if (code == SSL_ERROR_ZERO_RETURN) {
            m_endOfStream = true;
            return NET_OK;
        }
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return NET_OK;
        return Fail("S2N TLS recv failure: %s", code, g_receiveErrors);
    }

    NetError Send(const uint8_t* buffer, size_t* size) {
        if (m_negotiating && Negotiate()) {
            *size = 0;
            return m_error;
        }
        if (m_error != NET_OK) return m_error;
        if (*size == 0) return NET_OK;
        ERR_clear_error();
        size_t count = 0;
        const int r = SSL_write_ex(m_ssl, buffer, *size, &count);
        if (r == 1) {
            *size = count;
            return NET_OK;
        }
        *size = 0;
        const int code = SSL_get_error(m_ssl, r);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return NET_OK;
        return Fail("S2N TLS send failure: %s", code, g_sendErrors);
    }

    bool EndOfStream() { return m_endOfStream; }

private:
    // One handshake step; true while still negotiating (false also after a failure).
    bool Negotiate() {
        if (!QDL_CHECK(m_negotiating)) return false;
        ERR_clear_error();
        const int r = SSL_do_handshake(m_ssl);
        if (r == 1) {
            m_negotiating = false;
            return false;
        }
        const int code = SSL_get_error(m_ssl, r);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return true;
        Fail("S2N TLS negotiation failed: %s", code, g_negotiationErrors);
        m_negotiating = false;
        return false;
    }

    // Logs the library's reason, counts the failure and makes the filter fail for good.
    NetError Fail(const char* format, int sslError, std::atomic<uint32_t>& counter) {
        const unsigned long queued = ERR_peek_last_error();
        char text[384];
        if (queued != 0) {
            ERR_error_string_n(queued, text, sizeof text);
        } else {
            std::snprintf(text, sizeof text, "TLS library error %d", sslError);
        }
        const long verify = SSL_get_verify_result(m_ssl);
        if (verify != X509_V_OK) {
            const size_t used = std::strlen(text);
            std::snprintf(text + used, sizeof text - used, " (%s)", X509_verify_cert_error_string(verify));
        }
        QDL_NET_LOG(Diag::LEVEL_ERROR, kChannel, format) << text;
        counter.fetch_add(1, std::memory_order_relaxed);
        g_lastError.store(queued != 0 ? static_cast<int32_t>(queued) : sslError, std::memory_order_relaxed);
        ERR_clear_error();
        m_error = NET_ERR_PROTOCOL;
        return m_error;
    }

    NetError LogSetupFailure(const char* what) {
        char text[256] = "no reason given";
        if (const unsigned long queued = ERR_peek_last_error()) ERR_error_string_n(queued, text, sizeof text);
        QDL_NET_LOG(Diag::LEVEL_ERROR, kChannel, "TLS filter setup failed (%s): %s") << what << text;
        ERR_clear_error();
        return NET_ERR_FAILURE;
    }

    TLSNetworkFilterParams m_params;
    SSL_CTX* m_config = nullptr;
    SSL* m_ssl = nullptr;
    NetworkBuffer m_sendBuffer;
    NetworkBuffer m_recvBuffer;
    uint32_t m_wanted = 0;
    NetError m_error = NET_OK;
    bool m_negotiating = true;
    bool m_endOfStream = false;
};

TLSNetworkFilterImplOpenSSL* FilterOf(BIO* bio) { return static_cast<TLSNetworkFilterImplOpenSSL*>(BIO_get_data(bio)); }

int BioWrite(BIO* bio, const char* data, size_t length, size_t* written) {
    BIO_clear_retry_flags(bio);
    const int n = FilterOf(bio)->SendCallback(reinterpret_cast<const uint8_t*>(data), length);
    if (n < 0) {
        if (n == -1) BIO_set_retry_write(bio);
        return 0;
    }
    *written = static_cast<size_t>(n);
    return 1;
}

int BioRead(BIO* bio, char* buffer, size_t length, size_t* read) {
    BIO_clear_retry_flags(bio);
    const int n = FilterOf(bio)->RecvCallback(reinterpret_cast<uint8_t*>(buffer), length);
    if (n < 0) {
        if (n == -1) BIO_set_retry_read(bio);
        return 0;
    }
    *read = static_cast<size_t>(n);
    return 1;
}

long BioControl(BIO*, int command, long, void*) {
    // Flushing is a no-op: written ciphertext already waits in the send buffer.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

class TLSNetworkFilter final : public NetworkFilter {
public:
    explicit TLSNetworkFilter(TLSNetworkFilterParams&& params) : m_impl(std::move(params)) {}
    NetError Init() { return m_impl.Init(); }

    const uint8_t* SendData() override { return m_impl.SendData(); }
    size_t SendSize() override { return m_impl.SendSize(); }
    void ConsumeSend(size_t n) override { m_impl.ConsumeSend(n); }
    uint8_t* RecvAppendData() override { return m_impl.RecvAppendData(); }
    size_t RecvAppendSize() override { return m_impl.RecvAppendSize(); }
    NetError CommitRecv(size_t n) override { return m_impl.CommitRecv(n); }
    uint32_t GetState() override { return m_impl.GetState(); }
    NetError GetError() override { return m_impl.GetError(); }
    NetError Recv(uint8_t* buffer, size_t* size) override { return m_impl.Recv(buffer, size); }
    NetError Send(const uint8_t* buffer, size_t* size) override { return m_impl.Send(buffer, size); }
    bool EndOfStream() override { return m_impl.EndOfStream(); }

private:
    TLSNetworkFilterImplOpenSSL m_impl;
};

}  // namespace

void InitializeTLSLibrary() {
    StaticMutex::Guard held(g_libraryLock);
    if (g_libraryInitialized) return;
    OPENSSL_init_ssl(0, nullptr);
    if (!g_bioMethod) g_bioMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qdl network filter");
    if (g_bioMethod) {
        BIO_meth_set_write_ex(g_bioMethod, BioWrite);
        BIO_meth_set_read_ex(g_bioMethod, BioRead);
        BIO_meth_set_ctrl(g_bioMethod, BioControl);
    }
    // A failure leaves the BIO kind missing, so the next filter fails to set up.
    ExitRegistry::Register(CleanUpLibrary, nullptr);
    g_libraryInitialized = true;
}

NetError CreateTLSNetworkFilter(vmr::intrusive_ptr<NetworkFilter>* out, TLSNetworkFilterParams&& params) {
    if (params.mode != TLSNetworkFilterParams::MODE_CLIENT && params.mode != TLSNetworkFilterParams::MODE_SERVER) {
        ReportAssertion("invalid TLS filter mode", __FILE__, __LINE__);
        return NET_ERR_INVALID_ARGUMENT;
    }
    vmr::intrusive_ptr<TLSNetworkFilter> filter(new TLSNetworkFilter(std::move(params)));
    const NetError error = filter->Init();
    if (error != NET_OK) return error;
    *out = filter.Get();
    return NET_OK;
}

TLSErrorCounters ReadTLSErrorCounters() {
    return {g_negotiationErrors.load(), g_receiveErrors.load(), g_sendErrors.load(), g_lastError.load()};
}

void ReportTLSErrorStatistics() {
    // Each counter is read and reset in one step, so a failure counted meanwhile goes into the
    // next record instead of being lost.
    const unsigned negotiation = g_negotiationErrors.exchange(0);
    const unsigned receive = g_receiveErrors.exchange(0);
    const unsigned send = g_sendErrors.exchange(0);
    const int lastError = g_lastError.exchange(0);
    Diag::AnalyticMessage(Diag::LEVEL_INFO, "qdl_downloader", __FILE__, __LINE__, "|summary=tls_errors%s%s%s%s")
        << Diag::Field("neg_err", negotiation) << Diag::Field("rcv_err", receive) << Diag::Field("snd_err", send)
        << Diag::Field("last_s2nerr", lastError);
}

}  // namespace qdl
