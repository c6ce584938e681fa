// Throwaway certificates for the TLS tests: a CA made when the object is built and server
// certificates it signs, in a scratch folder removed at the end.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/world.h"
#include "platform/crypt32/code_signing.h"

namespace qdl::test_support {

class TestCertificates {
public:
    TestCertificates() : m_folder(platform::world::MakeScratchPrefix()) {
        if (m_folder.empty()) throw std::runtime_error("no scratch folder");
        platform::signing::Identity ca;
        ca.commonName = "Thalgrim TLS Test CA";
        ca.certificateAuthority = true;
        std::string error;
        if (!platform::signing::MakeCertificate(ca, "", "", CaPem(), m_folder + "/ca.key", error)) {
            throw std::runtime_error(error);
        }
    }
    ~TestCertificates() { platform::world::RemoveTree(m_folder); }
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    std::string CaPem() const { return m_folder + "/ca.pem"; }

    // A server certificate for the names and addresses; its PEM files are `<stem>.pem`, `<stem>.key`.
    std::string MakeServer(const std::string& stem, const std::vector<std::string>& names,
                           const std::vector<std::string>& addresses = {}) const {
        platform::signing::Identity server;
        server.commonName = names.empty() ? stem : names.front();
        server.codeSigning = false;
        server.serverAuth = true;
        server.dnsNames = names;
        server.ipAddresses = addresses;
        std::string error;
        if (!platform::signing::MakeCertificate(server, CaPem(), m_folder + "/ca.key", Path(stem) + ".pem",
                                                Path(stem) + ".key", error)) {
            throw std::runtime_error(error);
        }
        return Path(stem);
    }

private:
    std::string Path(const std::string& stem) const { return m_folder + "/" + stem; }
    std::string m_folder;
};

}  // namespace qdl::test_support
