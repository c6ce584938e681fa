// collector: the analytics collector (testing/collector.h) as a program of its own, for
// end-to-end runs whose endpoints name a host of the world's hosts table. Arguments:
//   --address A         listen on loopback address A (default 127.0.0.1)
//   --port P            on port P (default: a free one)
//   --status CODE       the reply's status (default 204)
//   --body TEXT         the reply's body (default none)
//   --delay-ms MS       every reply waits MS before its status line
//   --redirect LOCATION every reply is a 302 to LOCATION
//   --records FOLDER    where the records go (default: the working folder)
// Prints "port N" once listening and serves until its standard input ends; then writes every
// request as FOLDER/<n>.txt and FOLDER/<n>.body (Collector::WriteRecord), prints "records N" and
// exits 0 (1 when it cannot listen or write, 2 for a wrong argument).
#include <windows.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/collector.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string address = "127.0.0.1";
    std::string folder = ".";
    std::string body;
    std::string redirect;
    unsigned long port = 0;
    int status = 204;
    unsigned long delay = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size()) {
            std::cerr << "collector: " << a << " needs a value\n";
            return 2;
        }
        const std::string value = args[++i];
        if (a == "--address") {
            address = value;
        } else if (a == "--port") {
            port = std::strtoul(value.c_str(), nullptr, 10);
        } else if (a == "--status") {
            status = std::atoi(value.c_str());
        } else if (a == "--body") {
            body = value;
        } else if (a == "--delay-ms") {
            delay = std::strtoul(value.c_str(), nullptr, 10);
        } else if (a == "--redirect") {
            redirect = value;
        } else if (a == "--records") {
            folder = value;
        } else {
            std::cerr << "collector: unknown argument " << a << "\n";
            return 2;
        }
    }
    if (port > 65535) {
        std::cerr << "collector: no such port " << port << "\n";
        return 2;
    }
    try {
        thalgrim::testing::Collector collector(address, static_cast<std::uint16_t>(port));
        collector.SetReply(status, body);
        collector.SetDelayMs(static_cast<std::uint32_t>(delay));
        if (!redirect.empty()) collector.RedirectTo(redirect);
        std::cout << "port " << collector.Port() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        const auto records = collector.Records();
        for (size_t i = 0; i < records.size(); ++i) {
            if (!thalgrim::testing::Collector::WriteRecord(folder, i + 1, records[i])) {
                std::cerr << "collector: cannot write into " << folder << "\n";
                return 1;
            }
        }
        std::cout << "records " << records.size() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "collector: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
