// content-builder build SOURCE ROOT [--server URL] [--cdn-path PATH] [--per-archive N] [--loose-every N]
//                      [--encrypt-every N] [--patch-archive 1] [--product NAME] [--region R] [--branch B]
//                      [--build-id N] [--versions-name A.B.C.D] [--language-neutral 1] [--encoding N|Z|4]
//   writes a product build of the files below SOURCE into ROOT and prints its keys;
// content-builder build-patched OLD_SOURCE NEW_SOURCE ROOT [options]
//   writes the old build, then the new one with a patch manifest and patches from the old files;
// content-builder verify CDN_FOLDER
//   re-reads a tree and prints every name that does not match its digest rule (exit 1 if any).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/content_builder/content_tree.h"

namespace cb = thalgrim::content_builder;

int main(int argc, char** argv) {
    try {
        const bool patched = argc >= 5 && std::strcmp(argv[1], "build-patched") == 0;
        if (patched || (argc >= 4 && std::strcmp(argv[1], "build") == 0)) {
            cb::BuildOptions options;
            for (int i = patched ? 5 : 4; i + 1 < argc; i += 2) {
                const std::string flag = argv[i];
                if (flag == "--server") options.server = argv[i + 1];
                else if (flag == "--cdn-path") options.cdnPath = argv[i + 1];
                else if (flag == "--per-archive") options.objectsPerArchive = std::strtoul(argv[i + 1], nullptr, 10);
                else if (flag == "--loose-every") options.looseEvery = std::strtoul(argv[i + 1], nullptr, 10);
                else if (flag == "--encoding") {
                    // Every file in framed blocks of one mode, in the block size that mode is built with.
                    const std::string mode = argv[i + 1];
                    if (mode == "N" || mode == "Z") options.encodings = {{mode[0], true, 16384, {}}};
                    else if (mode == "4") options.encodings = {{'4', true, 65536, {}}};
                    else {
                        std::fprintf(stderr, "unknown encoding %s\n", mode.c_str());
                        return 2;
                    }
                }
                else if (flag == "--encrypt-every") options.encryptEvery = std::strtoul(argv[i + 1], nullptr, 10);
                else if (flag == "--patch-archive") options.patchArchive = std::strcmp(argv[i + 1], "1") == 0;
                else if (flag == "--product") options.product = argv[i + 1];
                else if (flag == "--region") options.region = argv[i + 1];
                else if (flag == "--branch") options.branch = argv[i + 1];
                else if (flag == "--build-id") options.buildId = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
                else if (flag == "--versions-name") options.versionsName = argv[i + 1];
                else if (flag == "--language-neutral") {
                    if (std::strcmp(argv[i + 1], "1") == 0) options.LanguageNeutral();
                }
                else {
                    std::fprintf(stderr, "unknown option %s\n", flag.c_str());
                    return 2;
                }
            }
            cb::BuildResult result;
            if (patched) {
                const cb::PatchedBuild both = cb::BuildContentWithPatches(argv[2], argv[3], argv[4], options);
                std::printf("old-build-config %s\npatch-manifest %s\npatched-files %zu\n",
                            cb::Hex(both.oldBuild.buildConfigKey).c_str(), cb::Hex(both.patchManifestKey).c_str(),
                            both.patchedFiles.size());
                result = both.newBuild;
            } else {
                result = cb::BuildContent(argv[2], argv[3], options);
            }
            std::printf("build-config %s\ncdn-config %s\narchive-group %s\narchives %zu\nfiles %zu\n",
                        cb::Hex(result.buildConfigKey).c_str(), cb::Hex(result.cdnConfigKey).c_str(),
                        cb::Hex(result.groupKey).c_str(), result.archiveKeys.size(), result.files.size());
            return 0;
        }
        if (argc == 3 && std::strcmp(argv[1], "verify") == 0) {
            const auto problems = cb::VerifyTree(argv[2]);
            for (const std::string& problem : problems) std::printf("%s\n", problem.c_str());
            std::printf("%zu problems\n", problems.size());
            return problems.empty() ? 0 : 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "content-builder: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: content-builder build SOURCE ROOT [options] | verify CDN_FOLDER\n");
    return 2;
}
