// The regional patch service of the tests and the demo: nginx on the service's fixed port 1119
// of a loopback address of its own (127.x.y.z, chosen free, so parallel tests never meet), the
// world's hosts table mapping "<region>.<suffix>" to that address, and the service's files
// below Root(): "<product>/versions", "<product>/cdns", "<product>/blobs", "<product>/blob/game".
// Every request it receives is in its access log.
//
//     thalgrim::testing::PatchService service;
//     ASSERT_TRUE(service.Start()) << service.Error();
//     service.MapRegion("us", Bootstrapper::GetPatchServiceDomain());
//     service.WriteVersions("bts", {{"tgm", "", "", 2916}});
//
// A product built by the content builder is published with PublishProduct: its keys (hex) go
// into the tables, and its content is served by a CDN server of the caller's (a ContentServer
// over the builder's root, or this service itself when the build was written into Root()).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/nginx_server.h"

namespace thalgrim::testing {

// A loopback address (127.x.y.z outside 127.0.0.0/16) on which nothing listens on `port` now,
// picked at random so that parallel test processes rarely try the same one; empty when none of
// a few tries was free. For a peer of the tests' own on a port a program has built in.
std::string FreeLoopbackAddress(std::uint16_t port);

class PatchService {
public:
    static constexpr std::uint16_t kPort = 1119;

    // One row of "versions" (keys as hex; empty keys are written as zero digests).
    struct VersionRow {
        VersionRow(std::string regionIn = {}, std::string buildConfigIn = {}, std::string cdnConfigIn = {},
                   std::uint32_t buildIdIn = 0, std::string versionsNameIn = "1.0.0.0", std::string productConfigIn = {})
            : region(std::move(regionIn)), buildConfig(std::move(buildConfigIn)), cdnConfig(std::move(cdnConfigIn)),
              buildId(buildIdIn), versionsName(std::move(versionsNameIn)), productConfig(std::move(productConfigIn)) {}
        std::string region;
        std::string buildConfig;
        std::string cdnConfig;
        std::uint32_t buildId;
        std::string versionsName;
        std::string productConfig;
    };
    // One row of "cdns"; hosts and servers are space-separated lists.
    struct CdnRow {
        std::string name;
        std::string path;
        std::string hosts = "127.0.0.1";
        std::string servers;
        std::string configPath;
    };
    // What a product build needs in the service's tables.
    struct ProductBuild {
        std::string region = "us";  // the version row's key and the CDN row's name
        std::uint32_t buildId = 0;
        std::string buildConfig, cdnConfig, productConfig;  // hex keys
        std::string cdnPath;                                // "tpr/agent"
        std::string cdnServer;                              // "http://127.0.0.1:<port>"
        std::string configPath;                             // empty: "<cdnPath>/config"
        // Served as "blob/game", its MD5 (the productConfig key) listed in "blobs"; empty: neither.
        std::string productConfigText;
    };

    PatchService() = default;
    PatchService(const PatchService&) = delete;
    PatchService& operator=(const PatchService&) = delete;

    // Takes a free loopback address on port 1119 (another one when nginx finds it taken). False
    // with Error() when nginx is missing or does not start.
    bool Start();
    // Text placed inside the service's server block (a location of its own for one path), for
    // Start to write into the configuration.
    void AddServerConfig(const std::string& text) { nginx_.AddServerConfig(text); }
    void Stop();
    const std::string& Address() const { return address_; }
    // "http://<address>:1119"
    std::string Base() const { return "http://" + address_ + ":" + std::to_string(kPort); }
    // The folder below which the URLs' paths lie.
    std::string Root() const { return nginx_.Folder() + "/html"; }
    const std::string& Error() const { return nginx_.Error(); }

    // Maps "<region>.<suffix>" to Address() in the current world's hosts table (after Start).
    void MapRegion(const std::string& region, const std::string& suffix) const;

    void WriteVersions(const std::string& product, const std::vector<VersionRow>& rows);
    void WriteCdns(const std::string& product, const std::vector<CdnRow>& rows);
    // "blobs" with the row "all" naming gameBlobMd5 (hex) in its second cell after "all".
    void WriteBlobs(const std::string& product, const std::string& gameBlobMd5);
    void WriteBlobGame(const std::string& product, const std::string& text);
    // Any file below Root(), written whole (bytes as given, an empty text gives an empty file).
    void WriteFile(const std::string& relativePath, const std::string& bytes);
    // versions, cdns and, with a product configuration, blobs and blob/game.
    void PublishProduct(const std::string& product, const ProductBuild& build);

    std::vector<NginxServer::AccessLine> AccessLog() const { return nginx_.AccessLog(); }
    std::vector<NginxServer::AccessLine> AccessLog(std::size_t count, unsigned timeoutMs = 10000) const {
        return nginx_.AccessLog(count, timeoutMs);
    }
    // The request lines received so far ("GET /bts/versions HTTP/1.1").
    std::vector<std::string> Requests() const;

private:
    NginxServer nginx_;
    std::string address_;
};

}  // namespace thalgrim::testing
