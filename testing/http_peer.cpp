/*
 * Runs a scripted HTTP server on loopback for tests and prepares what a TLS peer needs before it
 * listens. The TLS path writes a CA and a server certificate signed by it into a scratch folder,
 * then gives the server's pair to the listener, while a plain peer passes empty paths. The folder
 * lives as long as the peer, and a failure to start is thrown.
 */
#include "testing/http_peer.h"

#include <fstream>
#include <stdexcept>

#include "platform/core/world.h"
#include "platform/crypt32/code_signing.h"

namespace thalgrim::testing {

HttpPeer::HttpPeer(bool tls, const std::vector<std::string>& names) : tls_(tls) {
    std::string cert, key;
    if (tls) {
        folder_ = platform::world::MakeScratchPrefix();
        if (folder_.empty()) throw std::runtime_error("HttpPeer: no scratch folder");
        caPem_ = folder_ + "/ca.pem";
        cert = folder_ + "/server.pem";
        key = folder_ + "/server.key";
        platform::signing::Identity ca;
        ca.commonName = "Thalgrim Test Peer CA";
        ca.certificateAuthority = true;
        platform::signing::Identity server;
        server.commonName = "localhost";
        server.codeSigning = false;
        server.serverAuth = true;
        server.dnsNames = names;
        server.dnsNames.push_back("localhost");
        server.ipAddresses = {"127.0.0.1"};
        std::string error;
        // The CA comes first because the server certificate is signed with the files it leaves
        // behind; a failed CA skips the second call and leaves its text in error.
        if (!platform::signing::MakeCertificate(ca, "", "", caPem_, folder_ + "/ca.key", error) ||
            !platform::signing::MakeCertificate(server, caPem_, folder_ + "/ca.key", cert, key, error))
            throw std::runtime_error("HttpPeer: " + error);
    }
    if (!server_.Start(cert, key)) throw std::runtime_error("HttpPeer: cannot listen on 127.0.0.1");
}

HttpPeer::HttpPeer(const std::string& address, std::uint16_t port) : tls_(false) {
    if (!server_.StartAt(address, port))
        throw std::runtime_error("HttpPeer: cannot listen on " + address + ":" + std::to_string(port));
}

HttpPeer::~HttpPeer() {
    server_.Stop();
    if (!folder_.empty()) platform::world::RemoveTree(folder_);
}

std::string HttpPeer::Url(const std::string& target, const std::string& host) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(Port()) + target;
}

HttpReply HttpPeer::Bytes(const std::string& body, int status) {
    HttpReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

HttpReply HttpPeer::Pattern(std::uint64_t size, int status) {
    HttpReply reply;
    reply.status = status;
    // Stores just the length and leaves body empty, so a reply of many gigabytes takes no memory
    // here.
    reply.syntheticSize = size;
    return reply;
}

void AddHostName(const std::string& name, const std::string& address) {
    // Appending keeps earlier mappings, and the temporary stream closes at the end of the
    // statement, so the line is written out before the caller goes on.
    std::ofstream(platform::world::Value("net.hosts_file", platform::world::Prefix() + "/hosts"), std::ios::app)
        << address << " " << name << "\n";
}

}  // namespace thalgrim::testing
