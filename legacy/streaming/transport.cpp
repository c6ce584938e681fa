/*
 * Brings a byte range of a streamed file into the caller's buffer, from a local file below a
 * configured root or over HTTP. Fetch picks the way by the URL's prefix. For HTTP, DownloadURL has
 * PlanRanges turn the wanted bytes into ranges of stored part files, then fetches them in order
 * through one TransportHttpCallback, which gathers each body in a per-thread string. With a block
 * layout, VerifyBlocks checks and strips the digests before the wanted bytes are copied out.
 * Settings and the on/off switch are process-wide, and failures end as messages on the thread's
 * error chain.
 */
#include "legacy/streaming/transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/base64.h"
#include "foundation/file.h"
#include "foundation/md5.h"
#include "foundation/relative_name.h"
#include "foundation/string.h"

namespace Velmora::Streaming::Transport {

namespace F = Velmora::File;

namespace {

Settings g_settings;
// Fetch reads this once at its start, so switching it off does not end a download that is already
// running.
std::atomic<bool> g_enabled{true};

void PushError(uint32_t code, const std::string& text) {
    if (F::ErrorRecord* record = F::GetErrorRecord()) record->code = code;
    F::SetError(code, text.c_str(), kCategoryTransport);
}

// Outside text (URLs of the manifest) as it may appear in an error message: control bytes and
// bytes above 0x7e written as \xNN.
std::string Escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // print as more than two hex digits, which hex[5] cannot hold.
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool BeginsWithI(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && String::EqualNI(text.c_str(), prefix, n);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lowest file byte whose stored position is at or after `stored`, and the highest whose
// stored position is at or before it (blocks of b bytes, each followed by its digest text).
uint64_t FileByteAtOrAfter(uint64_t stored, uint64_t b) {
    // With b = 100 and 32 characters of digest, a stored block takes 132 bytes. Stored position
    // 140 is block 1, byte 8, so file byte 108. Position 110 lies in the digest of block 0, so the
    // next file byte is 100.
    const uint64_t j = stored / (b + kDigestTextSize), within = stored % (b + kDigestTextSize);
    return within < b ? j * b + within : (j + 1) * b;
}
uint64_t FileByteAtOrBefore(uint64_t stored, uint64_t b) {
    const uint64_t j = stored / (b + kDigestTextSize), within = stored % (b + kDigestTextSize);
    // Inside a digest the answer is the last byte of the block before it: with b = 100, stored
    // position 110 gives 99.
    return within < b ? j * b + within : j * b + b - 1;
}

// Where the requests of a download may go, so that credentials reach https servers only: the
// path itself when the server list is empty or the path is a whole "http://" URL (the
// multi-server download then sends it as it stands), else every server of the list.
bool EveryTargetIsHttps(const DownloadRequest& request) {
    if (!BeginsWithI(request.url, "https://")) return false;
    Velmora::URL::ServerList* list = request.serverList;
    if (list == nullptr || list->Size() == 0 || BeginsWithI(request.relativePath, "http://"))
        return BeginsWithI(request.relativePath, "https://");
    for (Velmora::URL::ServerEntry* entry : list->Snapshot()) {
        if (!BeginsWithI(entry->url, "https://")) return false;
    }
    return true;
}

// A "file://" path may be read when it lies below a configured root and the name below the root
// stays there as Windows resolves it (no "." or ".." component, no device name, no final dot or
// space, no stream).
bool FilePathAllowed(const std::string& path) {
    std::string normal = path;
    std::replace(normal.begin(), normal.end(), '/', '\\');
    for (std::string root : g_settings.fileRoots) {
        std::replace(root.begin(), root.end(), '/', '\\');
        while (!root.empty() && root.back() == '\\') root.pop_back();
        // An empty root would match everything, so it is skipped; a path equal to the root names
        // no file below it and is passed over too.
        if (root.empty() || normal.size() <= root.size() + 1) continue;
        // The separator after the root is required, so that root "C:\data" does not admit
        // "C:\database\x". The first root that matches decides; later roots are not tried.
        if (String::EqualNI(normal.c_str(), root.c_str(), root.size()) && normal[root.size()] == '\\') {
            return Velmora::RelativeName::IsSafe(std::string_view(normal).substr(root.size() + 1),
                                                 Velmora::RelativeName::Separators::kBackslash);
        }
    }
    return false;
}

bool ReadLocalFile(const std::string& path, void* buffer, uint64_t offset, int32_t count) {
    F::StreamRecord* stream = nullptr;
    if (!F::Open(path.c_str(), &stream, kFileSchemeOpenMode)) return false;
    uint32_t read = static_cast<uint32_t>(count);
    // ReadAtEx reports in read how much it got; fewer bytes than asked, as at the end of the file,
    // count as a failure.
    const bool ok = F::ReadAtEx(stream, static_cast<int64_t>(offset), buffer, &read) && read == uint32_t(count);
    F::Close(stream);
    return ok;
}

}  // namespace

const char* ReasonText(int32_t reason, int32_t result) {
    switch (reason) {
    case REASON_NOT_STARTED:
        return "DownloadURL failed with no error";
    case REASON_SHORT:
        return "Downloaded smaller than expected";
    case REASON_FAILED:
        if (result == Velmora::URL::URL_RESULT_TIMED_OUT) return "DownloadURL failed - Timed out";
        if (result == Velmora::URL::URL_RESULT_NOT_FOUND) return "DownloadURL failed - File not found";
        return "DownloadURL failed";
    case REASON_MD5:
        return "MD5 check failed";
    case REASON_COPIED_SHORT:
        return "Copied smaller than expected";
    default:
        return "Unknown error";
    }
}

// Gives the live object without a lock. DownloadURL and the callback read it while a download
// runs, so a change made meanwhile can take effect halfway through.
Settings& GetSettings() { return g_settings; }
void SetTransportEnabled(bool enabled) { g_enabled.store(enabled); }
bool IsTransportEnabled() { return g_enabled.load(); }

// ---- the transfer callback ----------------------------------------------------------------------

TransportHttpCallback::TransportHttpCallback(std::string* body) : body_(body), timeout_(g_settings.timeout) {
    Velmora::Thread::CreateEvent(&completion_);
}

TransportHttpCallback::~TransportHttpCallback() {
    if (completion_.handle != nullptr) CloseHandle(completion_.handle);
}

// Both ends are inclusive: 100 bytes from offset 0 are the range 0 to 99.
void TransportHttpCallback::GetRange(int64_t* first, int64_t* last) {
    *first = static_cast<int64_t>(first_);
    *last = static_cast<int64_t>(last_);
}

bool TransportHttpCallback::IsSynchronous() { return g_settings.synchronous; }

void TransportHttpCallback::WaitForCompletion() { Velmora::Thread::WaitEvent(&completion_, INFINITE); }

// The pointer stays valid until the next SetCredentials or the end of the callback.
const char* TransportHttpCallback::GetAuthorization() {
    return authorization_.empty() ? nullptr : authorization_.c_str();
}

// Appends only bytes of the wanted range and raises stop_ once the server sends more than that. It
// returns true even then; the flag alone asks for the end of the transfer.
bool TransportHttpCallback::OnData(const void* data, uint32_t length) {
    const uint64_t wanted = last_ - first_ + 1;
    if (received_ >= wanted) stop_.store(true);
    const char* bytes = static_cast<const char*>(data);
    // A server that ignored the range answers 200 with the whole body: its bytes before the
    // range are not the range's.
    if (status_.load() == 200 && first_ > 0 && skipped_ < first_) {
        // The skip can span several calls, with skipped_ carrying the progress. For first_ = 100
        // and pieces of 60 bytes, the first piece is dropped whole, the second loses 40 bytes and
        // gives 20 to the body.
        const uint64_t skip = std::min<uint64_t>(length, first_ - skipped_);
        skipped_ += skip;
        bytes += skip;
        length -= static_cast<uint32_t>(skip);
    }
    if (length > 0) {
        // The inner min keeps the unsigned subtraction from wrapping.
        const uint64_t missing = wanted - std::min(received_, wanted);
        const uint64_t take = std::min<uint64_t>(length, missing);
        body_->append(bytes, static_cast<size_t>(take));
        received_ += take;
        if (take < length) stop_.store(true);
    }
    return true;
}

void TransportHttpCallback::OnComplete(Velmora::URL::DownloadResult result) {
    result_ = result;
    // A cancelled transfer counts as a success because OnData itself asks for a stop when a server
    // sends too much. DownloadURL compares the received count with the range afterwards, so a
    // transfer cut off early is still caught.
    success_ = result == Velmora::URL::URL_RESULT_OK || result == Velmora::URL::URL_RESULT_CANCELLED;
    SetEvent(completion_.handle);  // the last touch: the waiter may destroy the callback at once
}

void TransportHttpCallback::SetRange(uint64_t first, uint64_t last) {
    first_ = first;
    last_ = last;
}

void TransportHttpCallback::SetCredentials(const std::string& user, const std::string& password) {
    authorization_ = user.empty() && password.empty() ? std::string() : "Basic " + Velmora::String::Base64Encode(user + ":" + password);
}

// Clears what one attempt received, including the shared body, but keeps the range and the
// credentials, so a retry needs no new SetRange.
void TransportHttpCallback::Reset() {
    body_->clear();
    received_ = 0;
    skipped_ = 0;
    stop_.store(false);
    success_ = false;
    result_ = 0;
    status_.store(0);
}

// ---- ranges and block checks --------------------------------------------------------------------

bool PlanRanges(const std::optional<Manifests::BlockLayout>& layout, const std::string& relativePath,
                uint64_t fileSize, uint64_t offset, uint32_t count, std::vector<DownloadRange>& ranges,
                uint64_t& skip) {
    ranges.clear();
    skip = 0;
    // Without this, end would fall one below offset, or wrap for offset 0.
    if (count == 0) return false;
    const uint64_t end = offset + count - 1;
    if (!layout) {
        // Without a layout the file is stored as it is: one range under its own name, and fileSize
        // is not consulted.
        ranges.push_back(DownloadRange{relativePath, offset, end, count});
        return true;
    }
    // Part size as a multiple of block size means that no block or digest is split between two
    // part files, so each downloaded range can be verified by itself.
    if (layout->blockSize <= 0 || layout->partSize <= 0 || layout->partSize % layout->blockSize != 0) return false;
    if (end >= fileSize) return false;
    const uint64_t b = static_cast<uint64_t>(layout->blockSize);
    const uint64_t s = static_cast<uint64_t>(layout->partSize);
    const uint64_t p = s + (s / b) * kDigestTextSize;
    const uint64_t firstBlock = offset / b, lastBlock = end / b;
    const uint64_t blockStart = firstBlock * b;
    // Whole blocks are fetched, since a digest covers its full block; only the last block of the
    // file may be shorter. For blocks of 100, parts of 200, a file of 450 and 200 bytes from
    // offset 150, blocks 1 to 3 are needed: file bytes 100 to 399, stored bytes 132 to 527, and
    // skip is 50.
    const uint64_t blockEnd = std::min((lastBlock + 1) * b, fileSize) - 1;
    const uint64_t storedStart = blockStart + firstBlock * kDigestTextSize;
    const uint64_t storedEnd = blockEnd + lastBlock * kDigestTextSize + kDigestTextSize;
    skip = offset - blockStart;
    // Continuing that example, p is 264: part 0 gives its bytes 132 to 263 and part 1 its bytes 0
    // to 263.
    for (uint64_t part = storedStart / p; part <= storedEnd / p; ++part) {
        const uint64_t first = part == storedStart / p ? storedStart - part * p : 0;
        const uint64_t last = part == storedEnd / p ? storedEnd - part * p : p - 1;
        // The range's length counts only the wanted file bytes, without digests or the rest of the
        // outer blocks: 150 to 199 in part 0 and 200 to 349 in part 1, so 50 + 150 = 200.
        const uint64_t low = std::max(FileByteAtOrAfter(part * p + first, b), offset);
        const uint64_t high = std::min(FileByteAtOrBefore(part * p + last, b), end);
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%llu", static_cast<unsigned long long>(part));
        ranges.push_back(DownloadRange{relativePath + suffix, first, last, high >= low ? high - low + 1 : 0});
    }
    return true;
}

// Works in place: on success the body holds the file bytes alone. On failure it may be partly
// compacted and must be discarded, which the Reset before a retry does.
bool VerifyBlocks(std::string& body, int32_t blockSize) {
    if (body.empty() || blockSize <= 0) return false;
    const size_t b = static_cast<size_t>(blockSize);
    size_t in = 0, out = 0;
    while (in < body.size()) {
        const size_t remaining = body.size() - in;
        if (remaining <= kDigestTextSize) return false;
        // Anything shorter than a full block with its digest is taken as the short last block.
        // With blocks of 100, a body of 182 bytes is 100 + 32, then 18 + 32.
        const size_t n = remaining >= b + kDigestTextSize ? b : remaining - kDigestTextSize;
        uint8_t digest[16];
        Velmora::Hash::MD5(digest, body.data() + in, static_cast<uint32_t>(n));
        const char* text = body.data() + in + n;
        for (int i = 0; i < 16; ++i) {
            const int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
            if (high < 0 || low < 0 || uint8_t((high << 4) | low) != digest[i]) return false;
        }
        // The target trails the source by 32 bytes for each block done, so the two can overlap and
        // memcpy would not do.
        std::memmove(&body[out], body.data() + in, n);
        out += n;
        in += n + kDigestTextSize;
    }
    body.resize(out);
    return true;
}

// ---- fetching -----------------------------------------------------------------------------------

bool Fetch(const DownloadRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, int32_t count) {
    static const char kFunction[] = "Velmora::Streaming::Transport::Fetch";
    if (!IsTransportEnabled()) {
        PushError(0, std::string(kFunction) + " - the transport is switched off");
        return false;
    }
    if (BeginsWithI(request.url, "file://")) {
        const std::string path = request.url.substr(7);
        if (!FilePathAllowed(path)) {
            PushError(0, std::string(kFunction) + " - location outside the streaming roots: '" + Escaped(path) + "'");
            return false;
        }
        // The one failure in this function that adds no error to the chain.
        if (buffer == nullptr || count < 1) return false;
        if (!ReadLocalFile(path, buffer, offset, count)) {
            PushError(0, std::string(kFunction) + " - read failed: '" + Escaped(path) + "'");
            return false;
        }
        return true;
    }
    if (BeginsWithI(request.url, "http://") || BeginsWithI(request.url, "https://"))
        return DownloadURL(request, buffer, fileSize, offset, count);
    PushError(0, std::string(kFunction) + " - unsupported location: '" + Escaped(request.url) + "'");
    return false;
}

bool DownloadURL(const DownloadRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, int32_t count) {
    // Kept per thread so that its capacity is reused by later calls.
    thread_local std::string body;
    body.clear();
    const Settings& settings = g_settings;
    const bool credentials = !settings.user.empty() && !settings.password.empty();
    if (credentials && !EveryTargetIsHttps(request)) {
        PushError(0, "DownloadURL refused - credentials are sent over https only - " + Escaped(request.url));
        return false;
    }
    const int32_t blockSize = request.blockLayout ? request.blockLayout->blockSize : 0;
    std::vector<DownloadRange> ranges;
    uint64_t skip = 0;
    const bool planned = buffer != nullptr && count > 0 &&
                         PlanRanges(request.blockLayout, request.relativePath, fileSize, offset,
                                    static_cast<uint32_t>(count), ranges, skip);
    // With retryLimit below 1 no attempt is made, and the call fails through the general error at
    // the end.
    if (!planned && request.retryLimit >= 1) {
        PushError(0, "DownloadURL refused - the range or the block layout cannot be used - " + Escaped(request.url));
        return false;
    }
    if (planned) {
        const uint64_t n = static_cast<uint64_t>(count);
        body.reserve(static_cast<size_t>(blockSize > 0 ? n + (n / uint64_t(blockSize)) * kDigestTextSize : n));
    }

    TransportHttpCallback callback(&body);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t copied = 0;
    int32_t reason = REASON_NONE, result = 0, status = 0;
    bool lastOk = false;
    // A range that used up its attempts does not end the loop, so lastOk speaks for the last range
    // only.
    for (size_t index = 0; index < ranges.size(); ++index) {
        const DownloadRange& range = ranges[index];
        reason = REASON_NONE;
        lastOk = false;
        callback.SetRange(range.first, range.last);
        callback.SetCredentials(credentials ? settings.user : std::string(), credentials ? settings.password : std::string());
        for (int32_t attempt = 0; attempt < request.retryLimit; ++attempt) {
            // Every attempt starts empty: a retry must not append to what a failed one received.
            callback.Reset();
            if (!Velmora::URL::MultiServerCallback::Download(request.serverList, range.path.c_str(), &callback)) {
                reason = REASON_NOT_STARTED;
                Sleep(kRetryPauseMs);
                continue;
            }
            // Result, status and body are complete only after OnComplete has signalled. A
            // synchronous transfer is taken as finished when Download returns.
            if (!settings.synchronous) callback.WaitForCompletion();
            result = callback.Result();
            status = callback.Status();
            if (!callback.Succeeded()) {
                reason = REASON_FAILED;
                Sleep(kRetryPauseMs);
                continue;
            }
            if (callback.Received() != range.last - range.first + 1) {
                reason = REASON_SHORT;
                // Short bodies and failed digests are retried at once; only a failed start or
                // transfer pauses first.
                continue;
            }
            if (blockSize > 0 && !VerifyBlocks(body, blockSize)) {
                reason = REASON_MD5;
                continue;
            }
            // Only the first range begins before the wanted offset; later ones start at a block
            // that is wanted from its first byte.
            const uint64_t from = blockSize > 0 && index == 0 ? skip : 0;
            // Written as subtractions so that no sum can overflow; the last test keeps the copy
            // inside the caller's buffer. A mismatch here ends the attempts for this range.
            if (from > body.size() || range.length > body.size() - from ||
                range.length > static_cast<uint64_t>(count) - copied) {
                reason = REASON_COPIED_SHORT;
                break;
            }
            std::memcpy(out + copied, body.data() + from, static_cast<size_t>(range.length));
            copied += range.length;
            lastOk = true;
            break;
        }
    }
    // The total reveals a gap left by an earlier range: if 50 of 200 bytes never came, copied is
    // 150 and the call fails although the last range succeeded.
    if (lastOk && copied == static_cast<uint64_t>(count)) return true;
    if (lastOk) reason = REASON_COPIED_SHORT;
    char tail[32];
    std::snprintf(tail, sizeof tail, " (%d)", status);
    // Result and status come from the last transfer that started, possibly for an earlier range,
    // and are 0 when none did.
    PushError(static_cast<uint32_t>(result),
              std::string(ReasonText(reason, result)) + " - " + Escaped(request.url) + tail);
    return false;
}

}  // namespace Velmora::Streaming::Transport
