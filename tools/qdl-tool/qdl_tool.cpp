// qdl-tool COMMAND ...
//
//   url TEXT...                      each URL's components and its text as the library writes it
//   http-head [--text T | FILE]      a response head: where it ends, status, sizes, codings
//   chunked [--step N] [--final] [--text T | FILE]
//                                    a chunked body decoded N bytes per call: payload, then
//                                    "done", "incomplete" or "error"
//   duration NANOSECONDS...          durations as the log records write them
//   resolve HOST SERVICE [inet6]     a name looked up through a network's resolver: the result,
//                                    then each address
//   loopback BYTES                   BYTES sent from a connection to an acceptor on 127.0.0.1:0
//                                    and back, through a network thread: whether they came back
//                                    whole
//   fetch [--range A-B] [--head] [--no-cache] [--repeat N] [--connect-attempts N] URL
//                                    the URL fetched N times (one after another) through an HTTP
//                                    fetcher: each Issue and Begin with offset, size and total,
//                                    the byte count and MD5 of the content, and the End's code
//                                    (--connect-attempts: fresh connections tried per host before
//                                    its fetches fail, the fetcher's own count by default);
//                                    an https URL goes through a TLS network over the network
//                                    (trusting the system's roots, SSL_CERT_FILE or the world's
//                                    net.ca_bundle). Warnings, errors and structured records of
//                                    the library go to the standard error.
//   download --server URL... --path PATH [--range A-B] [--retry] [--no-racing] [--limit BYTES/S]
//            [--out FILE] [--analysis] [--timeouts SOFTSTART,HARDSTART,SOFTDATA,HARDDATA]
//            [--update MS] [--repeat N]
//                                    PATH downloaded N times through a downloader over the given
//                                    servers (a server's "?fallback=1" marks a fallback server):
//                                    the byte count, whether the bytes came in order without gaps,
//                                    their MD5 and the download's result; --out keeps the bytes,
//                                    --limit caps the set's throughput, --timeouts (milliseconds)
//                                    and --update (the update period) replace the downloader's.
//                                    DL2_STAT_FILE names its statistics file.
//
// Input comes from --text (with the escapes \r, \n, \t, \\ and \xHH), from FILE, or from the
// standard input. Payload bytes that are not printable are shown as \xHH.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qdl_md5.h"
#include "qdl_dl2/async/format_duration.h"
#include "qdl_dl2/downloader/content_digest.h"
#include "qdl_dl2/downloader/downloader.h"
#include "qdl_dl2/fetcher/http_fetcher.h"
#include "qdl_dl2/fetcher/chunked_decoder.h"
#include "qdl_dl2/fetcher/http_header.h"
#include "qdl_dl2/fetcher/url.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/text_utils.h"
#include "qdl_dl2/net/network.h"
#include "qdl_dl2/net/tls_network.h"

namespace {

// Returns exit code 2, so a command can end with "return Usage();". A command that ran and failed
// returns 1 instead; http-head and chunked also return 2 when their input file cannot be read.
int Usage() {
    std::cerr << "usage: qdl-tool url TEXT... | http-head [--text T | FILE] | chunked [--step N] [--final] [--text T | FILE]"
                 " | duration NANOSECONDS... | resolve HOST SERVICE [inet6] | loopback BYTES"
                 " | fetch [--range A-B] [--head] [--no-cache] [--repeat N] [--connect-attempts N] URL"
                 " | download --server URL... --path PATH [--range A-B] [--retry] [--no-racing] [--limit BYTES/S]"
                 " [--out FILE] [--analysis] [--timeouts SS,HS,SD,HD] [--update MS] [--repeat N]\n";
    return 2;
}

// One pass over the text. A backslash before a character without a meaning of its own is dropped
// and the character kept, which is also how a doubled backslash becomes a single one.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'r') {
            out += '\r';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'x' && i + 2 < text.size()) {
            // Takes exactly the two characters after the x. For the four characters \x41, i stands
            // on the x at index 1, substr(2, 2) is "41" and the byte added is 0x41, an 'A'. With
            // fewer than two characters left the branch is not entered and a plain x comes out.
            out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Keeps output on one line and unambiguous: the backslash itself is doubled, so a literal \n in
// the data cannot be confused with an escaped line feed. A tab has no short form here and comes
// out as \x09.
std::string Escape(const std::string& bytes) {
    std::string out;
    char hex[8];
    for (const char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += c;
        } else {
            // The cast matters where char is signed: byte 0xff would otherwise be widened to a
            // negative int and printed as ffffffff. With it the text is four characters and a
            // terminator, well inside the buffer.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

// The input of http-head and chunked; false when a named file cannot be read.
bool ReadInput(const std::vector<std::string>& args, size_t from, std::string* out) {
    // The first --text with a value or the first argument that is no option decides the input;
    // later ones are not looked at. Other options are stepped over, and with no source named the
    // loop falls through to the standard input.
    for (size_t i = from; i < args.size(); ++i) {
        if (args[i] == "--text" && i + 1 < args.size()) {
            *out = Unescape(args[i + 1]);
            return true;
        }
        if (args[i].rfind("--", 0) != 0) {
            std::ifstream file(args[i], std::ios::binary);
            if (!file) {
                std::cerr << "qdl-tool: cannot read " << args[i] << "\n";
                return false;
            }
            out->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            return true;
        }
        // Without this skip the 5 of "--step 5" would be opened as a file in the next round.
        if (args[i] == "--step") ++i;  // its value
    }
    std::ostringstream all;
    // Reads to the end of the input. Empty input sets the fail bit of the string stream, but str()
    // still gives an empty string, so that case needs no check.
    all << std::cin.rdbuf();
    *out = all.str();
    return true;
}

// Keeps a missing component (null) apart from one that is present but empty, which prints as
// nothing.
std::string Component(const char* text) { return text ? text : "(absent)"; }

// An invalid URL does not stop the run: the rest are still printed, and the exit code is 1 if at
// least one was invalid.
int Url(const std::vector<std::string>& args) {
    if (args.size() < 2) return Usage();
    int status = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const qdl::URL url(args[i]);
        // The heading line and the blank line between blocks appear only with more than one URL;
        // args[0] is the command, so two URLs make a size of 3.
        if (args.size() > 2) std::cout << (i > 1 ? "\n" : "") << "url " << Escape(args[i]) << "\n";
        if (!url.IsValid()) {
            std::cout << "invalid\n";
            status = 1;
            continue;
        }
        std::cout << "scheme " << Escape(Component(url.GetScheme())) << "\n"
                  << "user-info " << Escape(Component(url.GetUserInfo())) << "\n"
                  << "host " << Escape(Component(url.GetHost())) << "\n"
                  << "port " << url.GetPort() << "\n"
                  << "path " << Escape(Component(url.GetPath())) << "\n"
                  << "query " << Escape(Component(url.GetQuery())) << "\n"
                  << "fragment " << Escape(Component(url.GetFragment())) << "\n"
                  << "text " << url.ToString() << "\n";
    }
    return status;
}

// The header class marks a missing length with kUnknown; printed as a number it would look like a
// real size.
std::string Size(uint64_t value) {
    return value == qdl::HTTPResponseHeader::kUnknown ? std::string("unknown") : std::to_string(value);
}

int HttpHead(const std::vector<std::string>& args) {
    std::string input;
    if (!ReadInput(args, 1, &input)) return 2;
    const int end = qdl::HTTPUtil::FindHeaderEnd(input.data(), input.size());
    std::cout << "head-end " << end << "\n";
    // Only a positive result is used as the length of the head. Otherwise the whole input is
    // parsed, so a head without its closing blank line still gets an answer.
    const size_t length = end > 0 ? static_cast<size_t>(end) : input.size();
    const qdl::HTTPResponseHeader head(input.data(), length);
    const uint32_t status = head.GetStatusCode();
    std::cout << "status " << status << " " << qdl::HTTPStatusName(status) << "\n";
    // The status line has already been printed here, so an input that does not parse still shows
    // head-end and status before exit code 1.
    if (status == qdl::HTTP_NONE) return 1;
    std::cout << "version " << head.GetVersionMajor() << "." << head.GetVersionMinor() << "\n"
              << "content-length " << Size(head.GetContentLength()) << "\n"
              << "range-start " << head.GetRangeStart() << "\n"
              << "total-length " << Size(head.GetTotalLength()) << "\n"
              << "codings";
    if (head.GetCodingCount() == 0) std::cout << " none";
    for (uint32_t i = 0; i < head.GetCodingCount(); ++i) std::cout << " " << qdl::HTTPTransferCodingName(head.GetCoding(i));
    std::cout << "\n";
    return 0;
}

// Feeds the decoder the input in pieces of at most step bytes and goes on from wherever it stopped
// reading, so one body can be tried with different cuts.
int Chunked(const std::vector<std::string>& args) {
    size_t step = 0;
    bool final = false;
    for (size_t i = 1; i < args.size(); ++i) {
        // A value that is not a number parses as 0, which is then treated like a missing --step.
        if (args[i] == "--step" && i + 1 < args.size()) step = std::strtoul(args[i + 1].c_str(), nullptr, 10);
        if (args[i] == "--final") final = true;
    }
    std::string input;
    if (!ReadInput(args, 1, &input)) return 2;
    // Zero means everything in one call. It has to be replaced, because a step of zero on
    // non-empty input would offer no bytes, never reach the last piece and loop forever.
    if (step == 0) step = input.empty() ? 1 : input.size();

    qdl::HTTPChunkedDecoder decoder;
    std::string payload;
    std::vector<char> out(65536);
    size_t at = 0, calls = 0;
    bool ok = true;
    for (;;) {
        const size_t piece = std::min(step, input.size() - at);
        // Both sizes go in as what is available and come back as what was used: input bytes
        // consumed and payload bytes written. The loop relies on that for its position and for its
        // end.
        size_t inSize = piece, outSize = out.size();
        const bool last = at + piece == input.size();
        // The end of the data is announced only with --final and only on a call that reaches the
        // end of the input, not on earlier pieces.
        ok = decoder.Decode(input.data() + at, &inSize, out.data(), &outSize, final && last);
        ++calls;
        payload.append(out.data(), outSize);
        at += inSize;
        // Reaching the end of the input is not enough to stop, since the decoder may have left
        // input unread or have more output to hand over; only a last call that moves nothing ends
        // the loop. Ten bytes at step 4, each piece fully consumed and the body unfinished, give
        // pieces of 4, 4, 2 and 0, so four calls.
        if (!ok || decoder.IsDone() || (last && inSize == 0 && outSize == 0)) break;
    }
    std::cout << "payload " << Escape(payload) << "\n"
              << "bytes " << payload.size() << "\n"
              << "consumed " << at << " of " << input.size() << " in " << calls << " calls\n"
              << (!ok ? "error" : decoder.IsDone() ? "done" : "incomplete") << "\n";
    // An incomplete body counts as failure too, so scripts can rely on exit code 0 meaning that
    // the body's end was seen.
    return ok && decoder.IsDone() ? 0 : 1;
}

int Duration(const std::vector<std::string>& args) {
    if (args.size() < 2) return Usage();
    char text[qdl::kDurationTextSize];
    for (size_t i = 1; i < args.size(); ++i) {
        // Parsed as a floating-point number, so 1.5e9 is accepted and means 1500000000 ns. The
        // parsed value is printed back before its formatted text.
        const uint64_t ns = static_cast<uint64_t>(std::strtod(args[i].c_str(), nullptr));
        std::cout << ns << " " << qdl::FormatDuration(ns, text) << "\n";
    }
    return 0;
}

// A network whose thread runs while the object lives.
struct RunningNetwork {
    std::shared_ptr<qdl::Network> network;
    std::thread thread;
    RunningNetwork() {
        // On failure the thread is never started. Callers test network for null after
        // construction, and Stop() finds no joinable thread and does nothing.
        if (qdl::CreateStandardNetwork(&network, qdl::StandardNetworkParams{}) != qdl::NET_OK) return;
        // The thread holds a plain pointer into the network. That works because Stop() joins the
        // thread before the network member can be destroyed.
        qdl::Dispatcher* dispatcher = network->GetDispatcher();
        thread = std::thread([dispatcher] {
            while (dispatcher->RunOne()) {
            }
        });
    }
    ~RunningNetwork() { Stop(); }
    // Ends the loop; completions still pending never run after this returns.
    void Stop() {
        // Makes a second call harmless: after an explicit Stop() the thread is no longer joinable,
        // so the destructor returns here.
        if (!network || !thread.joinable()) return;
        // Shutdown has to come before the join, because the thread leaves its loop only when
        // RunOne() returns false.
        network->ShutdownAndWait();
        thread.join();
    }
};

int Resolve(const std::vector<std::string>& args) {
    if (args.size() < 3) return Usage();
    RunningNetwork running;
    if (!running.network) return 1;
    qdl::ResolveRequest request;
    request.host = args[1];
    request.service = args[2];
    // Only the exact word inet6 selects IPv6; a different third argument is ignored and IPv4 is
    // asked for.
    request.family = args.size() > 3 && args[3] == "inet6" ? qdl::NET_ADDR_INET6 : qdl::NET_ADDR_INET4;
    qdl::ResolvedAddressList list;
    qdl::NetError result = qdl::NET_ERR_FAILURE;
    std::promise<void> done;
    // The request, list, result and promise are locals used by an operation that finishes on
    // another thread. This is sound only because the function blocks below until the completion
    // has run, and list and result are not read before that.
    running.network->GetResolver()->Resolve(request, &list, &result, qdl::MakeAction([&] { done.set_value(); }));
    done.get_future().wait();
    std::cout << qdl::NetErrorName(result) << "\n";
    char text[qdl::kNetAddressTextSize];
    for (const qdl::ResolvedAddress& entry : list) std::cout << qdl::FormatNetAddress(entry.address, text, sizeof text) << "\n";
    return result == qdl::NET_OK ? 0 : 1;
}

int Loopback(const std::vector<std::string>& args) {
    if (args.size() < 2) return Usage();
    const size_t total = std::strtoul(args[1].c_str(), nullptr, 10);
    std::vector<char> data(total), back;
    // Fills the data with a pattern that repeats only after 2097152 bytes, so a lost, doubled or
    // swapped 64 KiB piece shows up in the comparison. The first three bytes are 0, 187 and 119,
    // taken as unsigned.
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    RunningNetwork running;
    if (!running.network) return 1;
    std::shared_ptr<qdl::NetworkAcceptor> acceptor;
    std::shared_ptr<qdl::NetworkConnection> client, server;
    qdl::NetError acceptResult = qdl::NET_ERR_FAILURE, connectResult = qdl::NET_ERR_FAILURE, sendResult, recvResult,
                  echoResult, echoRecvResult;
    // The length variables carry the size offered into an operation and the size moved out of it.
    // They live at function level because an operation completes after the lambda that started it
    // has returned.
    size_t sent = 0, sendLength = 0, recvLength = 0, echoed = 0, echoLength = 0, got = 0, gotLength = 0;
    // One buffer per receiving side. The server echoes straight out of the buffer it receives
    // into, so it must not receive again until the piece has been sent in full.
    std::vector<char> serverBuffer(65536), clientBuffer(65536);
    std::promise<void> finished;
    bool ended = false;  // on the network thread: the first outcome counts, what follows is teardown
    bool failed = false;
    // The guard is needed because setting a promise twice throws, and several completions can each
    // believe they are the last.
    auto end = [&] {
        if (ended) return;
        ended = true;
        finished.set_value();
    };
    // Checks ended before printing, so errors caused by teardown after the first outcome leave no
    // trace in the output or in failed.
    auto fail = [&](const char* what, qdl::NetError error) {
        if (ended) return;
        std::cout << what << " " << qdl::NetErrorName(error) << "\n";
        failed = true;
        end();
    };
    // Client to server; the server sends each piece straight back; the client collects it.
    std::function<void()> sendNext, serverRecv, clientRecv;
    // Keeps one send in flight: each completion adds what was really sent and starts the next. The
    // function variables are declared before they are assigned because the lambdas refer to
    // themselves and to each other by reference.
    sendNext = [&] {
        if (sent == total) return;
        // With a total of 150000 and every send taken whole, the pieces are 65536, 65536 and 18928
        // bytes.
        sendLength = std::min<size_t>(65536, total - sent);
        client->Send(data.data() + sent, &sendLength, &sendResult, qdl::MakeAction([&] {
            if (sendResult != qdl::NET_OK) return fail("send", sendResult);
            sent += sendLength;
            sendNext();
        }));
    };
    std::function<void(size_t)> echoPiece;
    // Sends one received piece back, in several sends if need be. If 400 of 1000 bytes go out,
    // echoed becomes 400 and the next send offers the remaining 600 from that offset.
    echoPiece = [&](size_t size) {
        echoLength = size - echoed;
        // size is captured by value, as the parameter is gone by the time the completion runs;
        // everything else is a local of Loopback that stays alive until the network has stopped.
        server->Send(serverBuffer.data() + echoed, &echoLength, &echoResult, qdl::MakeAction([&, size] {
            if (echoResult != qdl::NET_OK) return fail("echo", echoResult);
            echoed += echoLength;
            if (echoed < size) return echoPiece(size);
            // Reset before the next receive, which overwrites the buffer from its start.
            echoed = 0;
            serverRecv();
        }));
    };
    serverRecv = [&] {
        recvLength = serverBuffer.size();
        server->Recv(serverBuffer.data(), &recvLength, &recvResult, qdl::MakeAction([&] {
            if (recvResult != qdl::NET_OK) return fail("receive", recvResult);
            // A receive of zero bytes ends the server's loop without an error; whether the
            // exchange succeeded is decided on the client's side.
            if (recvLength > 0) echoPiece(recvLength);
        }));
    };
    clientRecv = [&] {
        // The normal end of the test. With a total of 0 it is reached right after connecting,
        // without a single receive.
        if (got == total) return end();
        gotLength = clientBuffer.size();
        client->Recv(clientBuffer.data(), &gotLength, &echoRecvResult, qdl::MakeAction([&] {
            // Zero bytes here mean the stream ended before everything came back, since the
            // complete case returned above. It is a failure even when the result code is NET_OK.
            if (echoRecvResult != qdl::NET_OK || gotLength == 0) return fail("receive back", echoRecvResult);
            back.insert(back.end(), clientBuffer.begin(), clientBuffer.begin() + gotLength);
            got += gotLength;
            clientRecv();
        }));
    };
    qdl::NetAddress local;
    local.family = qdl::NET_ADDR_INET4;
    local.address[0] = 127;
    local.address[3] = 1;
    // All the work starts on the network thread, where the completions run as well, so the
    // counters and flags they share need no lock.
    running.network->GetDispatcher()->Post(qdl::MakeAction([&] {
        qdl::NetError error = running.network->CreateAcceptor(&acceptor, local);
        if (error != qdl::NET_OK) return fail("acceptor", error);
        // The accept is pending before the client is created and connects, so the server side is
        // ready for it.
        acceptor->Accept(&server, &acceptResult, qdl::MakeAction([&] {
            if (acceptResult != qdl::NET_OK) return fail("accept", acceptResult);
            serverRecv();
        }));
        // Connects to the address the acceptor reports rather than to the one requested, so no
        // fixed port is needed.
        error = running.network->CreateConnection(&client, acceptor->LocalAddress(), "localhost");
        if (error != qdl::NET_OK) return fail("connection", error);
        client->Connect(&connectResult, qdl::MakeAction([&] {
            if (connectResult != qdl::NET_OK) return fail("connect", connectResult);
            // Sending and receiving run side by side. If the client read only after sending
            // everything, a large total could fill the buffers on the way back, the server would
            // stop reading and both ends would wait for each other.
            sendNext();
            clientRecv();
        }));
    }));
    finished.get_future().wait();
    running.Stop();  // before the state the completions use goes out of scope
    char text[qdl::kNetAddressTextSize];
    std::cout << "acceptor " << qdl::FormatNetAddress(acceptor->LocalAddress(), text, sizeof text) << "\n";
    if (failed) return 1;
    // Vector equality covers the length as well as the bytes.
    const bool same = back == data;
    std::cout << "exchanged " << total << " bytes " << (same ? "identical" : "DIFFERENT") << "\n";
    return same ? 0 : 1;
}

}  // namespace

// Prints what the fetch hands its sink; the content only as its count and MD5.
class PrintingSink : public qdl::FetchSink {
public:
    // Starts the hash for one fetch. The byte count is not reset here, so each fetch needs a sink
    // of its own, which Fetch creates in its loop.
    void Init(uint64_t, const qdl::FetchRequest&) override { qdl_md5_init(&m_md5); }
    void Issue(uint64_t, const qdl::FetchResource& resource) override {
        std::cout << "Issue offset " << resource.offset << " size " << SizeText(resource.size) << "\n";
    }
    bool Begin(uint64_t, const qdl::FetchResource& resource) override {
        std::cout << "Begin offset " << resource.offset << " size " << SizeText(resource.size) << " total "
                  << SizeText(resource.totalSize) << "\n";
        return true;
    }
    bool Content(uint64_t, const void* data, uint64_t, uint32_t count) override {
        // The offset is not looked at: the MD5 covers the bytes in the order they arrive.
        qdl_md5_update(&m_md5, data, count);
        bytes += count;
        return true;
    }
    void End(uint64_t, qdl::FetchError error) override {
        uint8_t digest[16];
        qdl_md5_final(&m_md5, digest);
        char hex[33];
        // Each call writes two digits and a terminator, and the next call overwrites that
        // terminator. The last one lands at hex[32], which is why the array has 33 elements.
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        std::cout << "bytes " << bytes << "\nmd5 " << hex << "\nEnd " << qdl::GetFetchErrorName(error) << "\n";
        // Must be stored before the promise is set, because the main thread reads it as soon as
        // its wait returns.
        result = error;
        ended.set_value();
    }
    // The fetcher may hold its reference a little beyond End; the sink outlives it.
    void Release() override { released.set_value(); }

    static std::string SizeText(uint64_t size) { return size == UINT64_MAX ? "unknown" : std::to_string(size); }

    uint64_t bytes = 0;
    qdl::FetchError result = qdl::FETCH_OK;
    qdl::FetchError slot = qdl::FETCH_OK;
    // End and Release are signalled separately, since the result is ready at the first while the
    // fetcher may still hold the sink until the second.
    std::promise<void> ended;
    std::promise<void> released;

private:
    qdl_md5_context m_md5;
};

int Fetch(const std::vector<std::string>& args) {
    qdl::FetchRequest request;
    request.type = qdl::FETCH_REQ_GET;
    int repeat = 1;
    uint32_t connectAttempts = 0;
    std::string url;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--range" && i + 1 < args.size()) {
            unsigned long long a = 0, b = 0;
            if (std::sscanf(args[++i].c_str(), "%llu-%llu", &a, &b) != 2 || b < a) return Usage();
            request.resource.offset = a;
            // Both ends of the range are included: 0-99 gives offset 0 and size 100. An end below
            // the start was refused above, so the subtraction cannot wrap.
            request.resource.size = b - a + 1;
        } else if (args[i] == "--head") {
            request.type = qdl::FETCH_REQ_SIZE;
        } else if (args[i] == "--no-cache") {
            request.flags |= qdl::FETCH_FLAG_NO_CACHE;
        } else if (args[i] == "--connect-attempts" && i + 1 < args.size()) {
            // Raised to at least 1, which leaves 0 free to mean that the option was not given.
            connectAttempts = static_cast<uint32_t>(std::max(1, std::atoi(args[++i].c_str())));
        } else if (args[i] == "--repeat" && i + 1 < args.size()) {
            repeat = std::max(1, std::atoi(args[++i].c_str()));
        } else {
            // Whatever matches no option is taken as the URL, and the last such argument wins.
            url = args[i];
        }
    }
    request.resource.url = qdl::URL(url.c_str());
    if (url.empty() || !request.resource.url.IsValid()) return Usage();
    // The library's warnings, errors and records (the TLS statistics among them) as they come.
    struct Stderr {
        static void Print(void*, int level, const char* channel, const char* text) {
            // Structured records are passed on whatever their level; on other channels only
            // warnings and above are shown.
            if (level >= qdl::Diag::LEVEL_WARNING || std::strcmp(channel, qdl::Diag::kAnalyticChannel) == 0) {
                std::fprintf(stderr, "%s\n", text);
            }
        }
    };
    // Only the address is used: together with the function it is what is handed to AddSink and
    // later to RemoveSink.
    static int sinkContext;
    qdl::Diag::AddSink(&sinkContext, nullptr, &Stderr::Print);
    RunningNetwork running;
    if (!running.network) return 1;
    std::shared_ptr<qdl::Network> tls;
    const char* scheme = request.resource.url.GetScheme();
    if (scheme && std::strcmp(scheme, "https") == 0) {
        qdl::TLSNetworkParams tlsParams;
        // The TLS network is built on a plain pointer to the running one, so it has to be given up
        // while that one still exists.
        tlsParams.network = running.network.get();
        if (qdl::CreateTLSNetwork(&tls, tlsParams) != qdl::NET_OK) return 1;
    }
    std::shared_ptr<qdl::Fetcher> fetcher;
    qdl::HTTPFetcherParams params;
    params.network = tls ? tls.get() : running.network.get();
    if (connectAttempts != 0) params.maxConnectAttempts = connectAttempts;
    // Runs f on the network thread and blocks until it has returned. Calling it from the network
    // thread itself would wait forever for work queued behind the caller.
    auto on = [&](const std::function<void()>& f) {
        std::promise<void> done;
        running.network->GetDispatcher()->Post(qdl::MakeAction([&] {
            f();
            done.set_value();
        }));
        done.get_future().wait();
    };
    on([&] { qdl::CreateHTTPFetcher(&fetcher, params); });
    qdl::FetchError last = qdl::FETCH_OK;
    for (int i = 0; i < repeat; ++i) {
        PrintingSink sink;
        // This returns once the fetch has been started, not when it is over; the outcome arrives
        // through the sink's End.
        on([&] { fetcher->Fetch(request, &sink, sink.slot, qdl::Action()); });
        sink.ended.get_future().wait();
        sink.released.get_future().wait_for(std::chrono::seconds(30));
        // Overwritten in each round, so the exit code reflects the last fetch only.
        last = sink.result;
        std::cout << qdl::GetFetchErrorName(sink.result) << "\n";
    }
    std::promise<void> stopped;
    fetcher->Shutdown(qdl::MakeAction([&] { stopped.set_value(); }));
    stopped.get_future().wait();
    // Taken apart in the reverse order of construction, on the network thread: first the fetcher
    // that uses the networks, then the TLS network, and last the running network when the function
    // returns.
    on([&] { fetcher.reset(); });
    if (tls) on([&] { tls.reset(); });
    qdl::Diag::RemoveSink(&sinkContext, &Stderr::Print);
    return last == qdl::FETCH_OK ? 0 : 1;
}

// The bytes of one download: counted, checked for order, hashed and kept in a file when asked,
// both off the network thread, which only copies the bytes for them.
class DownloadPrinter : public qdl::DownloadSink {
public:
    // Without a file the digest gets an empty function and the bytes are only hashed. The stream
    // is borrowed and has to outlive the printer.
    explicit DownloadPrinter(std::ofstream* out)
        : m_digest(out ? std::function<void(const uint8_t*, size_t)>([out](const uint8_t* data, size_t size) {
              out->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
          })
                       : nullptr) {}
    void Init(uint64_t, const qdl::DownloadRequest&) override {}
    bool Begin(uint64_t, const qdl::DownloadResource& resource) override {
        // Starting from the resource's own offset lets a ranged download pass the order check, as
        // its first byte is not at 0.
        m_next = resource.offset;
        return true;
    }
    bool Content(uint64_t, const qdl::DownloadContent& content) override {
        // Catches overlaps and reordering as well as holes. After a piece at 1000 of 500 bytes the
        // next is expected at 1500; one at 1600 sets gap, which then stays set even though later
        // pieces are measured from the new position.
        if (content.offset != m_next) gap = true;
        m_next = content.offset + content.size;
        bytes += content.size;
        m_digest.Add(content.data, content.size);
        return true;
    }
    void End(uint64_t, qdl::DownloadError error) override {
        // Stored before the promise is set, so the waiting thread reads the final value.
        result = error;
        ended.set_value();
    }
    // After End: waits for the digest (and the file) to take the last bytes.
    std::string Md5() {
        uint8_t digest[16];
        m_digest.Finish(digest);
        char hex[33];
        return std::string(hex, qdl::BytesToHex(digest, sizeof digest, hex));
    }
    uint64_t bytes = 0;
    bool gap = false;
    qdl::DownloadError result = qdl::DOWNLOAD_ERR_FAILURE;
    std::promise<void> ended;

private:
    uint64_t m_next = 0;
    qdl::ContentDigest m_digest;
};

int Download(const std::vector<std::string>& args) {
    qdl::StandardDownloaderParams params;
    params.protocols = 3;
    std::vector<std::string> servers;
    qdl::DownloadRequest request;
    std::string path, outPath;
    double limit = 0.0;
    int repeat = 1;
    for (size_t i = 1; i < args.size(); ++i) {
        // An option that needs a value but stands last matches none of the branches using this and
        // ends in Usage().
        const bool more = i + 1 < args.size();
        if (args[i] == "--server" && more) {
            servers.push_back(args[++i]);
        } else if (args[i] == "--path" && more) {
            path = args[++i];
        } else if (args[i] == "--range" && more) {
            unsigned long long a = 0, b = 0;
            if (std::sscanf(args[++i].c_str(), "%llu-%llu", &a, &b) != 2 || b < a) return Usage();
            request.offset = a;
            request.size = b - a + 1;
        } else if (args[i] == "--retry") {
            request.flags |= qdl::DOWNLOAD_FLAG_RETRY;
        } else if (args[i] == "--no-racing") {
            request.flags |= qdl::DOWNLOAD_FLAG_DISABLE_HOST_RACING;
        } else if (args[i] == "--limit" && more) {
            // Text that is not a number gives 0, and a limit that is not above zero is never
            // passed to the server set.
            limit = std::atof(args[++i].c_str());
        } else if (args[i] == "--out" && more) {
            outPath = args[++i];
        } else if (args[i] == "--analysis") {
            params.eventAnalysisFlags = 1;
        } else if (args[i] == "--repeat" && more) {
            repeat = std::max(1, std::atoi(args[++i].c_str()));
        } else if (args[i] == "--update" && more) {
            // Milliseconds to nanoseconds: 250 becomes 250000000.
            params.updateInterval = std::atoll(args[++i].c_str()) * 1000000;
        } else if (args[i] == "--timeouts" && more) {
            unsigned long long t[4];
            // All four values have to be given; a shorter list is refused instead of leaving some
            // at their defaults.
            if (std::sscanf(args[++i].c_str(), "%llu,%llu,%llu,%llu", &t[0], &t[1], &t[2], &t[3]) != 4) return Usage();
            params.softStartTimeout = static_cast<int64_t>(t[0]) * 1000000;
            params.hardStartTimeout = static_cast<int64_t>(t[1]) * 1000000;
            params.softDataTimeout = static_cast<int64_t>(t[2]) * 1000000;
            params.hardDataTimeout = static_cast<int64_t>(t[3]) * 1000000;
        } else {
            // Stricter than fetch: there are no positional arguments, so whatever is not
            // recognised is an error.
            return Usage();
        }
    }
    if (servers.empty() || path.empty()) return Usage();
    request.path = qdl::URL::FromPath(path.c_str());
    struct Stderr {
        static void Print(void*, int level, const char*, const char* text) {
            if (level >= qdl::Diag::LEVEL_WARNING) std::fprintf(stderr, "%s\n", text);
        }
    };
    static int sinkContext;
    qdl::Diag::AddSink(&sinkContext, nullptr, &Stderr::Print);
    RunningNetwork running;
    if (!running.network) return 1;
    params.network = running.network.get();
    params.disableProxy = true;
    std::shared_ptr<qdl::Downloader> downloader;
    if (qdl::CreateStandardDownloader(&downloader, params) != qdl::DOWNLOAD_OK) return 1;
    std::shared_ptr<qdl::DownloadServerSet> set;
    downloader->GetServerSet(&set, nullptr);
    for (const std::string& text : servers) {
        qdl::ServerParams server;
        server.url = qdl::URL(text.c_str());
        // Has to follow the assignment of the URL, since the options are read from it.
        server.ReadUrlOptions();
        uint32_t hosts = 0;
        qdl::DownloadError error = qdl::DOWNLOAD_OK;
        std::promise<void> added;
        // The server is added asynchronously. Its result variables and the promise belong to this
        // round of the loop, so the wait below must finish before they go out of scope.
        set->AddServer(server, &hosts, &error, qdl::MakeAction([&] { added.set_value(); }));
        added.get_future().wait();
        // A server that cannot be added is reported and the download goes on with the others.
        if (error != qdl::DOWNLOAD_OK) std::cerr << "server " << text << ": " << qdl::DownloadErrorName(error) << "\n";
    }
    if (limit > 0.0) set->SetThroughputLimit(limit);
    std::ofstream out;
    // Emptied once, before the loop, and kept open through it, so with --repeat the downloads
    // follow one another in the same file.
    if (!outPath.empty()) out.open(outPath, std::ios::binary | std::ios::trunc);
    qdl::DownloadError last = qdl::DOWNLOAD_OK;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // Held by a counted reference, so the sink is not tied to this scope as the fetch
        // command's stack object is. A new one each round starts with fresh counters and a fresh
        // digest.
        vmr::intrusive_ptr<DownloadPrinter> sink(new DownloadPrinter(out.is_open() ? &out : nullptr));
        downloader->Download(request, sink.Get(), nullptr, qdl::Action());
        sink->ended.get_future().wait();
        // Comes before the clock is read, so the seconds include hashing and writing the last
        // bytes, and before the next round, so two downloads never write to the file at the same
        // time.
        const std::string md5 = sink->Md5();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << "bytes " << sink->bytes << (sink->gap ? " with gaps" : " contiguous") << "\nmd5 " << md5
                  << "\nseconds " << seconds << "\n" << qdl::DownloadErrorName(sink->result) << "\n";
        last = sink->result;
    }
    std::promise<void> stopped;
    // Shutdown completes asynchronously; the downloader is released only after its completion has
    // run.
    downloader->Shutdown(qdl::MakeAction([&] { stopped.set_value(); }));
    stopped.get_future().wait();
    std::promise<void> released;
    // This reference to the downloader is dropped on the network thread while that thread is still
    // running; the wait below keeps the captured locals alive until it is done.
    running.network->GetDispatcher()->Post(qdl::MakeAction([&] {
        downloader.reset();
        released.set_value();
    }));
    released.get_future().wait();
    qdl::Diag::RemoveSink(&sinkContext, &Stderr::Print);
    return last == qdl::DOWNLOAD_OK ? 0 : 1;
}

int main(int argc, char** argv) {
    // Leaves out the program name, so args[0] is the command and every command reads its own
    // arguments from index 1.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage();
    if (args[0] == "url") return Url(args);
    if (args[0] == "http-head") return HttpHead(args);
    if (args[0] == "chunked") return Chunked(args);
    if (args[0] == "duration") return Duration(args);
    if (args[0] == "resolve") return Resolve(args);
    if (args[0] == "loopback") return Loopback(args);
    if (args[0] == "fetch") return Fetch(args);
    if (args[0] == "download") return Download(args);
    return Usage();
}
