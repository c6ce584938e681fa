/*
 * Serves files from a folder over HTTP and plays faults scripted for single targets. The fault
 * setters turn a count into a threshold on the target's running request number. Answer takes the
 * next number for a request, compares it with those thresholds, builds the reply and logs it. One
 * mutex guards the knobs and the log, because requests are answered while the test's own thread
 * waits in curl or sets knobs.
 */
#include "testing/content_server.h"
#include "testing/command_output.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace thalgrim::testing {

namespace {

bool SafeTarget(const std::string& target) {
    if (target.empty() || target[0] != '/' || target.find('\\') != std::string::npos ||
        target.find('?') != std::string::npos || target.find('\0') != std::string::npos)
        return false;
    // `at` stands on a slash and the part after it is compared whole: "/a/../b" is refused at its
    // second part, while "/a/..b" passes.
    for (size_t at = 0; at != std::string::npos;) {
        const size_t next = target.find('/', at + 1);
        const std::string part = target.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (part == "..") return false;
        at = next;
    }
    return true;
}

}  // namespace

CurlResult Curl(const std::string& arguments) {
    CurlResult result;
    result.output = CommandOutput("curl -s --max-time 20 " + arguments, &result.exitCode);
    return result;
}

ContentPeer::ContentPeer(std::string root) : root_(std::move(root)) {
    peer_.SetHandler([this](const HttpReceived& request, HttpReply& reply) { return Answer(request, reply); });
}

void ContentPeer::CorruptFirst(const std::string& target, std::uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Knobs& knobs = knobs_[target];
    // The threshold counts from the requests already seen: after 4 of them a count of 2 gives 6,
    // so numbers 4 and 5 (from 0) are inverted. A count of 0 relies on the flag instead, and a
    // later nonzero count clears that flag.
    knobs.corrupt = knobs.seen + count;
    knobs.corruptAll = count == 0;
}

void ContentPeer::CloseMidBody(const std::string& target, std::uint64_t bytes, std::uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Knobs& knobs = knobs_[target];
    knobs.close = knobs.seen + count;
    knobs.closeBytes = bytes;
    knobs.closeAll = count == 0;
}

void ContentPeer::FailWith(const std::string& target, int status, std::uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Knobs& knobs = knobs_[target];
    knobs.fail = knobs.seen + count;
    knobs.failStatus = status;
    knobs.failAll = count == 0;
}

void ContentPeer::Delay(const std::string& target, std::uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    knobs_[target].delayMs = ms;
}

std::vector<ContentPeer::Access> ContentPeer::AccessLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::size_t ContentPeer::Requests(const std::string& target) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const Access& access : log_) count += access.target == target;
    return count;
}

bool ContentPeer::Answer(const HttpReceived& request, HttpReply& reply) {
    Access access{request.method, request.target, request.Header("Range"), 0, false};
    Knobs knobs;
    std::uint32_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Knobs& stored = knobs_[request.target];
        // Numbers start at 0, hence the `<` against the thresholds below. The knobs are copied so
        // that the file is read without holding the mutex.
        number = stored.seen++;
        knobs = stored;
    }
    reply = HttpReply{};
    reply.stallBeforeHeadersMs = knobs.delayMs;
    std::string body;
    bool found = false;
    if (SafeTarget(request.target)) {
        std::ifstream in(root_ + request.target, std::ios::binary);
        // On Linux a stream can open a folder without an error, so folders are ruled out
        // separately and end as 404.
        if (in && !std::filesystem::is_directory(root_ + request.target)) {
            body.assign(std::istreambuf_iterator<char>(in), {});
            found = true;
        }
    }
    // A scripted failure comes before the file check, so it also works for a target that has no
    // file.
    if (knobs.failAll || number < knobs.fail) {
        reply.status = knobs.failStatus;
    } else if (!found) {
        reply.status = 404;
    } else {
        if (knobs.corruptAll || number < knobs.corrupt) {
            for (char& c : body) c = static_cast<char>(~c);
            access.corrupted = true;
        }
        if (knobs.closeAll || number < knobs.close) reply.closeAfterBytes = static_cast<std::int64_t>(knobs.closeBytes);
        reply.body = std::move(body);
        reply.status = 200;
    }
    // The reply keeps status 200 and the whole body even for a range, which the peer underneath
    // cuts out; the log therefore works out the 206 itself.
    access.status = reply.status == 200 && !access.range.empty() ? 206 : reply.status;
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(access);
    return true;
}

}  // namespace thalgrim::testing
