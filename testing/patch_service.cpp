/*
 * Publishes product tables as static files of an nginx on a fixed port, each service on a random
 * loopback address of its own. Start probes for a free address and moves to another if nginx still
 * finds it taken; MapRegion then points host names at it. The Write functions build pipe-separated
 * tables and pass them to WriteFile, which puts them below the served root, and PublishProduct
 * fills them for one build.
 */
#include "testing/patch_service.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "testing/http_peer.h"

namespace thalgrim::testing {

namespace {

// Used by both loops: Start asks for up to 12 addresses and each request tries up to 12
// candidates, so at most 144 are probed.
constexpr int kAttempts = 12;

// A loopback address outside 127.0.0.0/16 (where tests with fixed ports of their own live),
// picked at random so that parallel test processes rarely try the same one.
std::string RandomLoopbackAddress(std::mt19937& random) {
    // A second part of at least 64 keeps clear of 127.0.x.x, and a last part of 1 to 254 avoids 0
    // and 255. That leaves 187 * 256 * 254, about 12 million addresses.
    std::uniform_int_distribution<int> second(64, 250), third(0, 255), fourth(1, 254);
    return "127." + std::to_string(second(random)) + "." + std::to_string(third(random)) + "." +
           std::to_string(fourth(random));
}

// True when nothing listens on address:port now (a bind there succeeds).
bool Free(const std::string& text, std::uint16_t port) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Binding without listening is enough for the test, and closing the socket leaves the address
    // to the real server.
    bool free = ParseDottedQuad(text, &address.sin_addr.S_un.S_addr) &&
                bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
    return free;
}

std::mt19937& Random() {
    // The process id is mixed into the seed so that parallel test processes draw different
    // addresses.
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(GetCurrentProcessId()));
    return random;
}

// An empty key becomes 32 hex zeros, the 16 bytes that a HEX:16 column declares.
std::string Key(const std::string& hex) { return hex.empty() ? std::string(32, '0') : hex; }

}  // namespace

std::string FreeLoopbackAddress(std::uint16_t port) {
    static std::mutex lock;
    // The generator is shared by the whole process and has no lock of its own, so this guard
    // covers its use.
    std::lock_guard<std::mutex> guard(lock);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string candidate = RandomLoopbackAddress(Random());
        if (Free(candidate, port)) return candidate;
    }
    return std::string();
}

bool PatchService::Start() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string candidate = FreeLoopbackAddress(kPort);
        if (candidate.empty()) continue;
        if (nginx_.StartOn(candidate, kPort)) {
            address_ = candidate;
            return true;
        }
        // Another process can take the address between the probe and nginx's bind, and only that
        // is worth another try. A missing nginx, for instance, would fail on every address.
        if (!nginx_.AddressInUse()) return false;
    }
    return false;
}

void PatchService::Stop() { nginx_.Stop(); }

void PatchService::MapRegion(const std::string& region, const std::string& suffix) const {
    AddHostName(region + "." + suffix, address_);
}

void PatchService::WriteFile(const std::string& relativePath, const std::string& bytes) {
    const std::filesystem::path path = std::filesystem::path(Root()) / relativePath;
    std::filesystem::create_directories(path.parent_path());
    // Written beside and renamed, so nginx never serves half a file.
    const std::filesystem::path temporary = path.string() + ".writing";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The inner block has closed the stream by now, so the renamed file holds all its bytes. Being
    // in the same folder, the rename replaces an older file in one step.
    std::filesystem::rename(temporary, path);
}

void PatchService::WriteVersions(const std::string& product, const std::vector<VersionRow>& rows) {
    std::string text = "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4|VersionsName!STRING:0|"
                       "ProductConfig!HEX:16\n## seqn = 1\n";
    for (const VersionRow& row : rows) {
        text += row.region + "|" + Key(row.buildConfig) + "|" + Key(row.cdnConfig) + "|" + std::to_string(row.buildId) +
                "|" + row.versionsName + "|" + row.productConfig + "\n";
    }
    WriteFile(product + "/versions", text);
}

void PatchService::WriteCdns(const std::string& product, const std::vector<CdnRow>& rows) {
    std::string text = "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n## seqn = 1\n";
    for (const CdnRow& row : rows)
        text += row.name + "|" + row.path + "|" + row.hosts + "|" + row.servers + "|" + row.configPath + "\n";
    WriteFile(product + "/cdns", text);
}

void PatchService::WriteBlobs(const std::string& product, const std::string& gameBlobMd5) {
    // The empty cell after "all" is InstallBlobMD5; only the game blob is named.
    WriteFile(product + "/blobs",
              "Region!STRING:0|InstallBlobMD5!HEX:16|GameBlobMD5!HEX:16\n## seqn = 1\nall||" + gameBlobMd5 + "\n");
}

void PatchService::WriteBlobGame(const std::string& product, const std::string& text) {
    WriteFile(product + "/blob/game", text);
}

void PatchService::PublishProduct(const std::string& product, const ProductBuild& build) {
    // The version name is made from the build number, so 2916 gives 1.0.0.2916.
    WriteVersions(product, {{build.region, build.buildConfig, build.cdnConfig, build.buildId, "1.0.0." +
                             std::to_string(build.buildId), build.productConfig}});
    WriteCdns(product, {{build.region, build.cdnPath, "127.0.0.1", build.cdnServer,
                         build.configPath.empty() ? build.cdnPath + "/config" : build.configPath}});
    if (!build.productConfigText.empty()) {
        // The key is listed as given and not computed here, so the caller must pass the MD5 of
        // productConfigText.
        WriteBlobs(product, build.productConfig);
        WriteBlobGame(product, build.productConfigText);
    }
}

std::vector<std::string> PatchService::Requests() const {
    std::vector<std::string> requests;
    // Takes the log as it stands, without waiting; a test that expects a certain number of
    // requests can use AccessLog with a count first.
    for (const NginxServer::AccessLine& line : nginx_.AccessLog()) requests.push_back(line.request);
    return requests;
}

}  // namespace thalgrim::testing
