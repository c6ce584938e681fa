// verstamp: the version resource of the project's executables.
//
//   verstamp --write OUT.bin --version A.B.C.D [--product-version A.B.C.D] [--company TEXT]
//            [--description TEXT] [--product TEXT] [--original-filename TEXT]
//       writes a VS_VERSIONINFO block, for a manifest line `RT_VERSION #1 OUT.bin`
//       (thalgrim_embed_resources);
//   verstamp --stamp EXE --version A.B.C.D [--product-version A.B.C.D]
//       gives an executable that carries a version resource another version, in place (test
//       stand-ins: an agent of build 2917, a newer setup). Stamp before signing: the signature
//       covers these bytes.
//
// The product version defaults to the file version. The block's layout is in
// platform/version/version_block.h.
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/version/version_block.h"

namespace {

int Usage() {
    std::cerr << "usage: verstamp --write OUT.bin --version A.B.C.D [--product-version A.B.C.D] [--company TEXT]\n"
                 "                [--description TEXT] [--product TEXT] [--original-filename TEXT]\n"
                 "       verstamp --stamp EXE --version A.B.C.D [--product-version A.B.C.D]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string writePath, stampPath, version, productVersion;
    platform::version::VersionFields fields;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (option == "--write") writePath = value;
        else if (option == "--stamp") stampPath = value;
        else if (option == "--version") version = value;
        else if (option == "--product-version") productVersion = value;
        else if (option == "--company") fields.companyName = value;
        else if (option == "--description") fields.fileDescription = value;
        else if (option == "--product") fields.productName = value;
        else if (option == "--original-filename") fields.originalFilename = value;
        else return Usage();
    }
    if (writePath.empty() == stampPath.empty() || version.empty()) return Usage();
    if (!platform::version::ParseVersionText(version, fields.fileVersion)) {
        std::cerr << "verstamp: bad version '" << version << "'\n";
        return 1;
    }
    if (productVersion.empty()) {
        std::memcpy(fields.productVersion, fields.fileVersion, sizeof fields.fileVersion);
    } else if (!platform::version::ParseVersionText(productVersion, fields.productVersion)) {
        std::cerr << "verstamp: bad product version '" << productVersion << "'\n";
        return 1;
    }
    if (!stampPath.empty()) {
        std::string error;
        if (!platform::version::StampFile(stampPath, fields.fileVersion, fields.productVersion, error)) {
            std::cerr << "verstamp: " << error << "\n";
            return 1;
        }
        return 0;
    }
    const std::vector<uint8_t> block = platform::version::BuildVersionBlock(fields);
    std::ofstream out(writePath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    if (!out.good()) {
        std::cerr << "verstamp: cannot write " << writePath << "\n";
        return 1;
    }
    return 0;
}
