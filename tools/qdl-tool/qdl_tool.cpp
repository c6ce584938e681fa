// qdl-tool COMMAND ...
//
//   url TEXT...                      each URL's components and its text as the library writes it
//   http-head [--text T | FILE]      a response head: where it ends, status, sizes, codings
//   chunked [--step N] [--final] [--text T | FILE]
//                                    a chunked body decoded N bytes per call: payload, then
//                                    "done", "incomplete" or "error"
//   duration NANOSECONDS...          durations as the log records write them
//
// Input comes from --text (with the escapes \r, \n, \t, \\ and \xHH), from FILE, or from the
// standard input. Payload bytes that are not printable are shown as \xHH.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "qdl_dl2/async/format_duration.h"
#include "qdl_dl2/fetcher/chunked_decoder.h"
#include "qdl_dl2/fetcher/http_header.h"
#include "qdl_dl2/fetcher/url.h"

namespace {

int Usage() {
    std::cerr << "usage: qdl-tool url TEXT... | http-head [--text T | FILE] | chunked [--step N] [--final] [--text T | FILE]"
                 " | duration NANOSECONDS...\n";
    return 2;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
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
            out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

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
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

// The input of http-head and chunked; false when a named file cannot be read.
bool ReadInput(const std::vector<std::string>& args, size_t from, std::string* out) {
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
        if (args[i] == "--step") ++i;  // its value
    }
    std::ostringstream all;
    all << std::cin.rdbuf();
    *out = all.str();
    return true;
}

std::string Component(const char* text) { return text ? text : "(absent)"; }

int Url(const std::vector<std::string>& args) {
    if (args.size() < 2) return Usage();
    int status = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const qdl::URL url(args[i]);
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

std::string Size(uint64_t value) {
    return value == qdl::HTTPResponseHeader::kUnknown ? std::string("unknown") : std::to_string(value);
}

int HttpHead(const std::vector<std::string>& args) {
    std::string input;
    if (!ReadInput(args, 1, &input)) return 2;
    const int end = qdl::HTTPUtil::FindHeaderEnd(input.data(), input.size());
    std::cout << "head-end " << end << "\n";
    const size_t length = end > 0 ? static_cast<size_t>(end) : input.size();
    const qdl::HTTPResponseHeader head(input.data(), length);
    const uint32_t status = head.GetStatusCode();
    std::cout << "status " << status << " " << qdl::HTTPStatusName(status) << "\n";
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

int Chunked(const std::vector<std::string>& args) {
    size_t step = 0;
    bool final = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--step" && i + 1 < args.size()) step = std::strtoul(args[i + 1].c_str(), nullptr, 10);
        if (args[i] == "--final") final = true;
    }
    std::string input;
    if (!ReadInput(args, 1, &input)) return 2;
    if (step == 0) step = input.empty() ? 1 : input.size();

    qdl::HTTPChunkedDecoder decoder;
    std::string payload;
    std::vector<char> out(65536);
    size_t at = 0, calls = 0;
    bool ok = true;
    for (;;) {
        const size_t piece = std::min(step, input.size() - at);
        size_t inSize = piece, outSize = out.size();
        const bool last = at + piece == input.size();
        ok = decoder.Decode(input.data() + at, &inSize, out.data(), &outSize, final && last);
        ++calls;
        payload.append(out.data(), outSize);
        at += inSize;
        if (!ok || decoder.IsDone() || (last && inSize == 0 && outSize == 0)) break;
    }
    std::cout << "payload " << Escape(payload) << "\n"
              << "bytes " << payload.size() << "\n"
              << "consumed " << at << " of " << input.size() << " in " << calls << " calls\n"
              << (!ok ? "error" : decoder.IsDone() ? "done" : "incomplete") << "\n";
    return ok && decoder.IsDone() ? 0 : 1;
}

int Duration(const std::vector<std::string>& args) {
    if (args.size() < 2) return Usage();
    char text[qdl::kDurationTextSize];
    for (size_t i = 1; i < args.size(); ++i) {
        const uint64_t ns = static_cast<uint64_t>(std::strtod(args[i].c_str(), nullptr));
        std::cout << ns << " " << qdl::FormatDuration(ns, text) << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage();
    if (args[0] == "url") return Url(args);
    if (args[0] == "http-head") return HttpHead(args);
    if (args[0] == "chunked") return Chunked(args);
    if (args[0] == "duration") return Duration(args);
    return Usage();
}
