// signtool: signs executables of this system and makes throwaway signing certificates.
//
//   signtool sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] FILE...
//   signtool add-entry [--type N] (--text TEXT | --file DATA) FILE       (type 5, metadata, by default)
//   signtool make-cert --cert-out CERT.pem --key-out KEY.pem [--cn NAME] [--org O] [--ca]
//                      [--issuer-cert CERT.pem --issuer-key KEY.pem] [--days N] [--expired]
//                      [--server-name NAME]... [--server-ip ADDRESS]...
//
// Keys are made where they are used (the build folder, a test's scratch folder) and never kept
// in the source tree. Exit code 0 on success, 1 with a line on stderr otherwise.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypt32/code_signing.h"

namespace {

// Command-line front end for platform::signing, which does the actual work. main takes the first
// argument as the command, Parse sorts the rest into options and plain files, and the branch for
// the command checks the combination before calling the library. Option values stay strings until
// a branch converts them. The library reports failures through one error string, which Fail prints
// and turns into exit code 1.
struct Arguments {
    std::multimap<std::string, std::string> options;
    std::vector<std::string> files;
    bool Has(const std::string& name) const { return options.count(name) != 0; }
    // A missing option gives an empty string, so use Has where absent and empty must differ. For
    // an option that may be repeated, walk equal_range instead, as this returns a single value.
    std::string Get(const std::string& name) const {
        auto at = options.find(name);
        return at == options.end() ? std::string() : at->second;
    }
};

// Options that take no value. A new one must be listed here, or Parse would consume the argument
// after it: in "--ca --days 30", --ca would swallow --days.
const char* const kFlags[] = {"--ca", "--expired"};

bool Parse(int argc, char** argv, int first, Arguments& out) {
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            out.files.push_back(arg);
            continue;
        }
        bool flag = false;
        for (const char* f : kFlags) flag |= arg == f;
        if (flag) {
            out.options.emplace(arg, "1");
        } else if (i + 1 < argc) {
            // The next argument is taken as it stands, even if it starts with "--", so --text can
            // carry such a value.
            out.options.emplace(arg, argv[++i]);
        } else {
            std::fprintf(stderr, "signtool: %s needs a value\n", arg.c_str());
            return false;
        }
    }
    return true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: signtool sign --cert CERT --key KEY [--chain PEM] FILE...\n"
                 "       signtool add-entry [--type N] (--text TEXT | --file DATA) FILE\n"
                 "       signtool make-cert --cert-out CERT --key-out KEY [--cn NAME] [--org O] [--ca]\n"
                 "                          [--issuer-cert CERT --issuer-key KEY] [--days N] [--expired]\n"
                 "                          [--server-name NAME]... [--server-ip ADDRESS]...\n");
    return 1;
}

int Fail(const std::string& error) {
    std::fprintf(stderr, "signtool: %s\n", error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    Arguments args;
    if (!Parse(argc, argv, 2, args)) return 1;
    std::string error;
    if (command == "sign") {
        if (!args.Has("--cert") || !args.Has("--key") || args.files.empty()) return Usage();
        // Stops at the first failure; files earlier in the list have been handled by then.
        for (const std::string& file : args.files)
            if (!platform::signing::SignFile(file, args.Get("--cert"), args.Get("--key"), args.Get("--chain"), error))
                return Fail(error);
        return 0;
    }
    if (command == "add-entry") {
        // Comparing the two answers for equality refuses both options together as well as neither.
        if (args.files.size() != 1 || args.Has("--text") == args.Has("--file")) return Usage();
        std::string data = args.Get("--text");
        if (args.Has("--file")) {
            std::ifstream in(args.Get("--file"), std::ios::binary);
            if (!in) return Fail("cannot read " + args.Get("--file"));
            std::ostringstream s;
            s << in.rdbuf();
            data = s.str();
        }
        // Base 0 accepts decimal, 0x and octal forms, so 0x10 is 16. Text that is no number gives
        // 0, which the next check refuses.
        const long type = args.Has("--type") ? std::strtol(args.Get("--type").c_str(), nullptr, 0) : 5;
        // Must precede the cast to 16 bits, where 65536 would turn into 0.
        if (type <= 0 || type > 0xFFFF) return Fail("bad --type");
        if (!platform::signing::AppendEntry(args.files[0], static_cast<std::uint16_t>(type), data, error)) return Fail(error);
        return 0;
    }
    if (command == "make-cert") {
        // The issuer's certificate and key are accepted only as a pair.
        if (!args.Has("--cert-out") || !args.Has("--key-out") || args.Has("--issuer-cert") != args.Has("--issuer-key"))
            return Usage();
        platform::signing::Identity identity;
        identity.commonName = args.Get("--cn");
        identity.organization = args.Get("--org");
        identity.certificateAuthority = args.Has("--ca");
        if (args.Has("--days")) identity.validToDays = std::strtol(args.Get("--days").c_str(), nullptr, 10);
        // Runs after --days and so overrides it when both are given.
        if (args.Has("--expired")) {
            identity.validFromDays = -30;
            identity.validToDays = -1;
        }
        // Equal keys keep their insertion order, so the names are added in command-line order.
        for (auto [it, end] = args.options.equal_range("--server-name"); it != end; ++it) identity.dnsNames.push_back(it->second);
        for (auto [it, end] = args.options.equal_range("--server-ip"); it != end; ++it) identity.ipAddresses.push_back(it->second);
        // One server name or address is enough to switch the certificate from code signing to
        // server authentication.
        if (!identity.dnsNames.empty() || !identity.ipAddresses.empty()) {
            identity.serverAuth = true;
            identity.codeSigning = false;
        }
        // Without the issuer options, both issuer paths are passed as empty strings.
        if (!platform::signing::MakeCertificate(identity, args.Get("--issuer-cert"), args.Get("--issuer-key"),
                                                args.Get("--cert-out"), args.Get("--key-out"), error))
            return Fail(error);
        return 0;
    }
    return Usage();
}
