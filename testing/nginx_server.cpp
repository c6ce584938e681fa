/*
 * Runs a real nginx as a child process for tests, in a scratch folder holding its configuration,
 * content, temporary files and logs. Start picks a free port and StartOn takes a given address;
 * both go through Launch, which writes the configuration, creates the process and waits until the
 * port answers. Server text and TLS settings are read when Launch writes the configuration, so
 * they have to be set before starting. The access log is parsed back into fields, which ties its
 * format to the parser.
 */
#include "testing/nginx_server.h"

#include <winsock2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/path_map.h"
#include "platform/core/world.h"
#include "platform/testing_http/loopback_http_server.h"

namespace thalgrim::testing {

bool ParseDottedQuad(const std::string& text, ULONG* out) {
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
    ULONG value = 0;
    for (unsigned part : parts) {
        if (part > 255) return false;
        value = (value << 8) | part;
    }
    *out = htonl(value);
    return true;
}

std::uint16_t FreeLoopbackPort() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.S_un.S_addr = htonl(0x7f000001);
    // Port 0 lets the system choose a port, which getsockname then reads back. The socket is
    // closed again so that nginx can bind the port itself; 0 is returned on failure.
    address.sin_port = 0;
    int length = sizeof address;
    std::uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    closesocket(s);
    return port;
}

bool LoopbackPortAnswers(std::uint16_t port, const std::string& host) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!ParseDottedQuad(host, &address.sin_addr.S_un.S_addr)) {
        closesocket(s);
        return false;
    }
    address.sin_port = htons(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
    return ok;
}

bool WaitForServerChild(const PROCESS_INFORMATION& child, std::uint16_t port, const std::string& host) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        // The wait on the process doubles as the pause between tries, so 2000 rounds give at least
        // about 20 seconds. Checking for exit before the port keeps another server on that port
        // from passing for a child that has already ended.
        if (WaitForSingleObject(child.hProcess, 10) == WAIT_OBJECT_0) return false;
        if (LoopbackPortAnswers(port, host)) return true;
    }
    return false;
}

void EndServerChild(PROCESS_INFORMATION& child) {
    TerminateProcess(child.hProcess, 1);
    // TerminateProcess only starts the ending, so this waits for the exit, which releases the port
    // and the files. The structure is cleared afterwards so that no closed handle is used again.
    WaitForSingleObject(child.hProcess, 30000);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    child = PROCESS_INFORMATION{};
}

NginxServer::NginxServer() {
    folder_ = platform::world::MakeScratchPrefix();
    std::filesystem::create_directories(folder_ + "/html");
    // nginx creates the folders for bodies and proxies below temp itself, but not their parent.
    std::filesystem::create_directories(folder_ + "/temp");
}

NginxServer::~NginxServer() {
    Stop();
    if (!folder_.empty()) platform::world::RemoveTree(folder_);
}

std::string NginxServer::Executable() {
    for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (std::filesystem::exists(path)) return path;
    return std::string();
}

void NginxServer::AddPatternFile(const std::string& name, std::uint64_t size) {
    std::ofstream out(folder_ + "/html/" + name, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
        // Each byte depends on its offset in the whole file, not in the block, so the content
        // matches the loopback server's pattern across block borders. A size of 100000 is written
        // as 65536 and then 34464 bytes.
        for (std::size_t i = 0; i < n; ++i)
            block[i] = static_cast<char>(platform::testing_http::LoopbackHttpServer::PatternByte(at + i));
        out.write(block.data(), static_cast<std::streamsize>(n));
        at += n;
    }
}

void NginxServer::AddServerConfig(const std::string& text) { serverConfig_ += text + "\n"; }

bool NginxServer::Start(const std::string& secondAddress) {
    // A running server is kept as it is, and secondAddress is then ignored.
    if (running_) return true;
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
        error_ = "no free port";
        return false;
    }
    address_ = "127.0.0.1";
    return Launch(secondAddress);
}

bool NginxServer::StartOn(const std::string& address, std::uint16_t port) {
    if (running_) return true;
    address_ = address;
    port_ = port;
    return Launch(std::string());
}

bool NginxServer::Launch(const std::string& secondAddress) {
    addressInUse_ = false;
    const std::string nginx = Executable();
    if (nginx.empty()) {
        error_ = "nginx is not installed";
        return false;
    }
    const std::string p = folder_;
    std::ofstream conf(p + "/nginx.conf");
    // Without a master process or daemon mode, the created process is the server itself, so ending
    // that one handle ends nginx. The order of the fields in log_format must stay the one
    // AccessLog reads.
    conf << "master_process off;\ndaemon off;\nworker_processes 1;\n"
         << "error_log " << p << "/error.log;\npid " << p << "/nginx.pid;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format probe '$connection $connection_requests \"$http_range\" \"$http_cache_control\" $status \"$request\"';\n"
         << "  access_log " << p << "/access.log probe;\n"
         << "  client_body_temp_path " << p << "/temp/body;\n  proxy_temp_path " << p << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << p << "/temp/fastcgi;\n  uwsgi_temp_path " << p << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << p << "/temp/scgi;\n"
         << "  default_type application/octet-stream;\n  sendfile on;\n"
         // Long enough that idle-close races of the server never meet the client's own reuse rule.
         << "  keepalive_timeout 30s;\n  keepalive_requests 10000;\n"
         << "  server {\n    listen " << address_ << ":" << port_ << (tlsCertificate_.empty() ? ";\n" : " ssl;\n");
    // The second listener shares the port and stays plain HTTP even when the first one uses TLS.
    if (!secondAddress.empty()) conf << "    listen " << secondAddress << ":" << port_ << ";\n";
    if (!tlsCertificate_.empty()) {
        conf << "    ssl_certificate " << tlsCertificate_ << ";\n    ssl_certificate_key " << tlsKey_ << ";\n";
    }
    conf << "    root " << p << "/html;\n" << serverConfig_ << "  }\n}\n";
    // Closing flushes the file, so nginx reads a complete configuration.
    conf.close();

    // CreateProcessW may write into the command line, so it gets a mutable buffer. The folder goes
    // in unquoted and widened byte by byte, so its path must be ASCII without spaces.
    std::u16string command = u"\"" + platform::NativeToWindows(nginx) + u"\" -p " +
                             std::u16string(p.begin(), p.end()) + u"/ -c " + std::u16string(p.begin(), p.end()) +
                             u"/nginx.conf -e " + std::u16string(p.begin(), p.end()) + u"/error.log";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_)) {
        error_ = "CreateProcessW failed";
        return false;
    }
    // Set before the wait so that the Stop on the failure path ends the child and closes its
    // handles.
    running_ = true;
    if (WaitForServerChild(process_, port_, address_)) return true;
    std::ifstream log(p + "/error.log");
    std::stringstream text;
    text << log.rdbuf();
    error_ = "nginx did not start: " + text.str();
    // Lets a caller with a fixed port, such as PatchService, tell a taken address from other
    // failures and try another one.
    addressInUse_ = error_.find("Address already in use") != std::string::npos;
    Stop();
    return false;
}

void NginxServer::Stop() {
    // Makes repeated calls harmless, as when the destructor follows an explicit Stop. The folder
    // stays until destruction, so the log can still be read after stopping.
    if (!running_) return;
    EndServerChild(process_);
    running_ = false;
}

void NginxServer::EnableTls(const std::string& certificatePem, const std::string& keyPem) {
    tlsCertificate_ = certificatePem;
    tlsKey_ = keyPem;
}

std::string NginxServer::Url(const std::string& path, const std::string& host) const {
    return (tlsCertificate_.empty() ? "http://" : "https://") + host + ":" + std::to_string(port_) + path;
}

std::vector<NginxServer::AccessLine> NginxServer::AccessLog(std::size_t count, unsigned timeoutMs) const {
    // nginx offers nothing to wait on for its log, so this looks again at short intervals, bounded.
    const DWORD start = GetTickCount();
    for (;;) {
        std::vector<AccessLine> lines = AccessLog();
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms. After the time-out the lines found so far are returned, so the caller must
        // check their number.
        if (lines.size() >= count || GetTickCount() - start >= timeoutMs) return lines;
        Sleep(5);
    }
}

std::vector<NginxServer::AccessLine> NginxServer::AccessLog() const {
    std::vector<AccessLine> lines;
    std::ifstream in(folder_ + "/access.log");
    std::string line;
    while (std::getline(in, line)) {
        AccessLine entry;
        std::istringstream fields(line);
        fields >> entry.connection >> entry.connectionRequests;
        // Reads one quoted field, which may hold spaces or be empty. nginx escapes quotes inside
        // logged values, so the next quote ends the field. In 3 1 "bytes=0-99" "-" 206 "GET /a
        // HTTP/1.1" the range is bytes=0-99, and "-" stands for a header that was not sent.
        auto quoted = [&fields]() {
            std::string value;
            fields >> std::ws;
            if (fields.peek() == '"') {
                fields.get();
                std::getline(fields, value, '"');
            }
            return value;
        };
        entry.range = quoted();
        entry.cacheControl = quoted();
        fields >> entry.status;
        entry.request = quoted();
        lines.push_back(entry);
    }
    return lines;
}

}  // namespace thalgrim::testing
