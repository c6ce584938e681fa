// The TLS filter between a client and a server filter in memory: the ciphertext buffers, exact
// reads, the send cap, failures and their counters, and the statistics record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_dl2/net/tls_filter.h"
#include "qdl_dl2/net/tls_network.h"
#include "qdl_dl2/net/tls_test_support.h"
#include "testing/world.h"

namespace qdl {
namespace {

using test_support::DiagRecorder;
using test_support::TestCertificates;

// Traces growth with numbers: 20,000 held plus 10,000 exceeds the 24,576 inline bytes and gets the
// 49,152 minimum. One byte more gives 49,152 * 3 / 2 + 1,024 = 74,752. Then 249,152 are needed
// while the formula yields 113,152, so the need wins.
TEST(NetworkBuffer, GrowsFromInlineStorageAndKeepsReplacedStoragesUntilConsume) {
    NetworkBuffer buffer;
    EXPECT_EQ(NetworkBuffer::kInlineSize, buffer.AppendSize());
    buffer.Reserve(100);
    EXPECT_EQ(NetworkBuffer::kInlineSize, buffer.Capacity()) << "room enough: no growth";
    std::memset(buffer.Data(), 'a', 20000);
    buffer.Commit(20000);
    buffer.Reserve(10000);
    EXPECT_EQ(49152u, buffer.Capacity());
    EXPECT_EQ(0u, buffer.RetiredCount()) << "the inline storage is simply left";
    const uint8_t* held = buffer.Data();
    // Fills the first heap storage to its last byte (20,000 + 29,152 = 49,152), so reserving a
    // single byte must grow it.
    std::memset(buffer.Data() + 20000, 'b', 29152);
    buffer.Commit(29152);
    buffer.Reserve(1);
    EXPECT_EQ(49152u * 3 / 2 + 1024, buffer.Capacity());
    buffer.Reserve(200000);
    EXPECT_EQ(49152u + 200000, buffer.Capacity()) << "never less than needed";
    EXPECT_EQ(2u, buffer.RetiredCount());
    // A plain send that started on the first heap storage may still read it.
    EXPECT_EQ('a', held[0]);
    EXPECT_EQ('b', held[49151]);
    // Consume frees the retired storages, so `held` dangles from here on and must not be read
    // again.
    buffer.Consume(20000);
    EXPECT_EQ(0u, buffer.RetiredCount());
    EXPECT_EQ(29152u, buffer.Size());
    EXPECT_EQ('b', buffer.Data()[0]);
}

// A client filter for `host` and a server filter with the given certificate, trusting the CA.
struct FilterPair {
    vmr::intrusive_ptr<NetworkFilter> client, server;

    // Creating a filter runs its first handshake step, so the server is already waiting for a
    // record header and the client's hello is already buffered. The checks are EXPECT because
    // gtest's ASSERT macros cannot return from a constructor.
    FilterPair(const std::string& serverStem, const char* host) {
        TLSNetworkFilterParams serverParams;
        serverParams.mode = TLSNetworkFilterParams::MODE_SERVER;
        serverParams.serverCertificateFile = serverStem + ".pem";
        serverParams.serverKeyFile = serverStem + ".key";
        EXPECT_EQ(NET_OK, CreateTLSNetworkFilter(&server, std::move(serverParams)));
        TLSNetworkFilterParams clientParams;
        clientParams.hostName = host;
        EXPECT_EQ(NET_OK, CreateTLSNetworkFilter(&client, std::move(clientParams)));
    }

    // Moves ciphertext each way, never more than the receiver asks for, until nothing moves.
    void Pump() {
        for (bool moved = true; moved;) {
            // The single | runs both directions in each round; || would skip the second whenever
            // the first moved something.
            moved = Move(*client, *server) | Move(*server, *client);
        }
    }

    // Stops when the sender is empty, the receiver has failed or the receiver wants nothing. After
    // the handshake a filter wants nothing until its Recv makes the library ask for a header, so
    // bytes can stay behind.
    static bool Move(NetworkFilter& from, NetworkFilter& to) {
        bool moved = false;
        while (from.SendSize() != 0 && to.GetState() != NetworkFilter::STATE_FAILED) {
            const size_t n = std::min(from.SendSize(), to.RecvAppendSize());
            if (n == 0) break;
            // Copy before ConsumeSend, which moves the remaining bytes over the ones just sent.
            // Both calls may run a handshake step, so sizes and pointers are fetched anew on each
            // pass.
            std::memcpy(to.RecvAppendData(), from.SendData(), n);
            from.ConsumeSend(n);
            to.CommitRecv(n);
            moved = true;
        }
        return moved;
    }
};

// Member order matters: the certificates must exist before the server's files and the CA setting
// are made from them. Build this before any client filter, which loads its trusted roots when
// created.
struct TlsWorld {
    TestCertificates certificates;
    std::string localhost = certificates.MakeServer("localhost", {"localhost"}, {"127.0.0.1"});
    thalgrim::testing::ScopedWorld world{"net.ca_bundle = " + certificates.CaPem() + "\n"};
};

TEST(TLSNetworkFilter, ANewClientSendsItsHelloThenReadsExactlyTheRecordsItAsksFor) {
    TlsWorld tls;
    FilterPair pair(tls.localhost, "localhost");
    NetworkFilter& client = *pair.client;
    // The client already wants 5 bytes as well, but GetState reports waiting output ahead of
    // wanted data.
    EXPECT_EQ(NetworkFilter::STATE_HAS_OUTPUT, client.GetState());
    ASSERT_GT(client.SendSize(), 0u);
    ASSERT_TRUE(FilterPair::Move(client, *pair.server));
    EXPECT_EQ(0u, client.SendSize());
    EXPECT_EQ(NetworkFilter::STATE_WANTS_DATA, client.GetState());
    ASSERT_EQ(5u, client.RecvAppendSize()) << "a record header first";

    // The server's first flight, offered 3 bytes at a time at first: below what is wanted no
    // negotiation step runs and the bytes wait in place.
    NetworkFilter& server = *pair.server;
    ASSERT_GT(server.SendSize(), 5u);
    std::memcpy(client.RecvAppendData(), server.SendData(), 3);
    EXPECT_EQ(NET_OK, client.CommitRecv(3));
    EXPECT_EQ(NetworkFilter::STATE_WANTS_DATA, client.GetState());
    EXPECT_EQ(2u, client.RecvAppendSize());
    // The server's buffer still starts at the header, hence the offset of 3; its 5 bytes are
    // dropped only after both pieces are copied.
    std::memcpy(client.RecvAppendData(), server.SendData() + 3, 2);
    EXPECT_EQ(NET_OK, client.CommitRecv(2));
    server.ConsumeSend(5);
    // Reaching the 5 wanted ran one step, which now asks for exactly the record's body.
    const size_t body = client.RecvAppendSize();
    EXPECT_EQ(NetworkFilter::STATE_WANTS_DATA, client.GetState());
    EXPECT_GT(body, 0u);
    EXPECT_LE(body, server.SendSize());

    pair.Pump();
    uint8_t none[16];
    size_t size = sizeof none;
    // Besides showing that a blocked read is a success with size 0, this Recv records the next
    // header as wanted, which lets the next Pump deliver to the server.
    EXPECT_EQ(NET_OK, server.Recv(none, &size));
    EXPECT_EQ(0u, size) << "handshake done, no application data yet";
    pair.Pump();

    // Application data both ways, delivered in pieces no larger than the room offered.
    std::string message(100000, '\0');
    // The period of 251 does not divide the record size, so a lost or repeated record shows:
    // 16,384 % 251 = 69 shifts the pattern.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i % 251);
    size_t offset = 0;
    while (offset < message.size()) {
        size_t n = message.size() - offset;
        // Partial writes are enabled, so a call may take less than offered; n goes in as the
        // remainder and comes back as the count taken.
        ASSERT_EQ(NET_OK, client.Send(reinterpret_cast<const uint8_t*>(message.data()) + offset, &n));
        ASSERT_GT(n, 0u);
        offset += n;
    }
    std::string received;
    // A round may yield nothing, for example when Pump brought just a header and Recv then asks
    // for the body. A full record of 16,384 bytes comes out as 7,000, 7,000 and 2,384. The limit
    // turns a stall into a failed comparison instead of a hang.
    for (int rounds = 0; received.size() < message.size() && rounds < 1000; ++rounds) {
        pair.Pump();
        uint8_t piece[7000];
        size_t room = sizeof piece;
        ASSERT_EQ(NET_OK, server.Recv(piece, &room));
        EXPECT_LE(room, sizeof piece);
        received.append(reinterpret_cast<const char*>(piece), room);
    }
    EXPECT_TRUE(received == message);
    const char reply[] = "pong";
    size = 4;
    ASSERT_EQ(NET_OK, server.Send(reinterpret_cast<const uint8_t*>(reply), &size));
    EXPECT_EQ(4u, size);
    std::string back;
    // Recv comes before Pump because the client wants nothing until a read asks for a header.
    // Header, body and decryption take separate rounds, and records queued ahead of the reply take
    // rounds too.
    for (int rounds = 0; back.size() < 4 && rounds < 10; ++rounds) {
        uint8_t piece[16];
        size_t room = sizeof piece;
        ASSERT_EQ(NET_OK, client.Recv(piece, &room));
        back.append(reinterpret_cast<const char*>(piece), room);
        pair.Pump();
    }
    EXPECT_EQ("pong", back);
    EXPECT_FALSE(client.EndOfStream());
}

TEST(TLSNetworkFilter, SendsWaitWhileAMebibyteOfCiphertextIsUnsent) {
    TlsWorld tls;
    FilterPair pair(tls.localhost, "localhost");
    // The handshake must be finished first: a negotiating filter takes 0 bytes, which would end
    // the loop below at once.
    pair.Pump();
    std::vector<uint8_t> block(65536, 'x');
    size_t taken = 1;
    int calls = 0;
    // Each call takes at most one record of 16,384 bytes plus overhead, so the cap is reached
    // around the 64th call, well within 100.
    while (taken != 0 && calls++ < 100) {
        taken = block.size();
        ASSERT_EQ(NET_OK, pair.client->Send(block.data(), &taken));
    }
    EXPECT_EQ(0u, taken);
    EXPECT_LE(pair.client->SendSize(), 1048576u);
    EXPECT_GT(pair.client->SendSize(), 1048576u - 65536);
    EXPECT_EQ(NetworkFilter::STATE_HAS_OUTPUT, pair.client->GetState());
    // Once some of it has gone, the same bytes are taken.
    pair.client->ConsumeSend(pair.client->SendSize());
    // The refused record may already be partly in the send buffer, so the library expects the same
    // bytes again. The block is unchanged, as that requires.
    taken = block.size();
    ASSERT_EQ(NET_OK, pair.client->Send(block.data(), &taken));
    EXPECT_GT(taken, 0u);
}

TEST(TLSNetworkFilter, AHandshakeFailureIsCountedOnceAndEveryLaterCallFails) {
    TlsWorld tls;
    const std::string other = tls.certificates.MakeServer("other", {"other.test"});
    // Resets the counters before the recorder exists, so a last error left by another test cannot
    // satisfy the checks below.
    ReportTLSErrorStatistics();
    DiagRecorder recorder;
    struct Case {
        std::string serverStem;
        const char* host;
    } cases[] = {{other, "localhost"}, {tls.localhost, "127.0.0.2"}, {tls.localhost, "LOCALHOST.invalid"}};
    // The first and third cases fail on the name. The second parses as an address and is checked
    // against the certificate's addresses, giving the one IP mismatch counted below.
    for (const Case& c : cases) {
        const TLSErrorCounters before = ReadTLSErrorCounters();
        FilterPair pair(c.serverStem, c.host);
        // The failed client's alert still reaches the server, since Move checks only whether the
        // receiver has failed. That is why both sides count a failure.
        pair.Pump();
        NetworkFilter& client = *pair.client;
        EXPECT_EQ(NetworkFilter::STATE_FAILED, client.GetState()) << c.host;
        EXPECT_EQ(NET_ERR_PROTOCOL, client.GetError());
        uint8_t byte = 0;
        size_t size = 1;
        // A failure ends negotiation and keeps the error, so these calls return it without another
        // handshake step, count or log line.
        EXPECT_EQ(NET_ERR_PROTOCOL, client.Recv(&byte, &size));
        size = 1;
        EXPECT_EQ(NET_ERR_PROTOCOL, client.Send(&byte, &size));
        EXPECT_EQ(NET_ERR_PROTOCOL, client.CommitRecv(0));
        const TLSErrorCounters after = ReadTLSErrorCounters();
        EXPECT_EQ(before.negotiation + 2, after.negotiation) << c.host << ": the client and the server";
        EXPECT_EQ(NetworkFilter::STATE_FAILED, pair.server->GetState());
        EXPECT_EQ(before.receive, after.receive);
        EXPECT_NE(0, after.lastError);
    }
    // Each failure is logged once by the client with the reason, and once by the server that
    // receives the client's alert.
    EXPECT_EQ(6u, recorder.Count("S2N TLS negotiation failed: "));
    EXPECT_EQ(2u, recorder.Count("certificate verify failed (hostname mismatch)"));
    EXPECT_EQ(1u, recorder.Count("certificate verify failed (IP address mismatch)"));
}

TEST(TLSNetworkFilter, UntrustedServersAndClientsWithoutAHostNameAreRefused) {
    TestCertificates elsewhere;
    TlsWorld tls;
    const std::string stranger = elsewhere.MakeServer("stranger", {"localhost"});
    // The certificate carries the right name but comes from a CA outside the configured bundle, so
    // trust alone decides this case.
    FilterPair pair(stranger, "localhost");
    pair.Pump();
    EXPECT_EQ(NetworkFilter::STATE_FAILED, pair.client->GetState());

    vmr::intrusive_ptr<NetworkFilter> filter;
    TLSNetworkFilterParams nameless;
    EXPECT_EQ(NET_ERR_INVALID_ARGUMENT, CreateTLSNetworkFilter(&filter, std::move(nameless)));
    TLSNetworkFilterParams badMode;
    badMode.mode = 7;
    // With a host name given, the mode is the only invalid parameter. It is rejected before a
    // filter is built, and `filter` stays null because it is assigned only on success.
    badMode.hostName = "localhost";
    EXPECT_EQ(NET_ERR_INVALID_ARGUMENT, CreateTLSNetworkFilter(&filter, std::move(badMode)));
    EXPECT_EQ(nullptr, filter.Get());
}

TEST(TLSNetworkFilter, TheStatisticsRecordIsEmittedWithZerosAndResets) {
    // Clears whatever earlier tests counted, outside the recorder, so both recorded reports must
    // show zeros.
    ReportTLSErrorStatistics();
    DiagRecorder recorder;
    ReportTLSErrorStatistics();
    ReportTLSErrorStatistics();
    EXPECT_EQ(2u, recorder.Count("|subsystem=qdl_downloader|summary=tls_errors|neg_err=0|rcv_err=0|snd_err=0|last_s2nerr=0"));
}

}  // namespace
}  // namespace qdl
