// Prints the arguments the foundation sees, one line each, hex-encoded so that spaces, line
// feeds and any byte survive the trip to the test that started it.
#include <cstdio>

#include "foundation/process_info.h"

int main() {
    const Velmora::Process::CommandLineArgs args = Velmora::Process::GetCommandLineArgs();
    std::printf("%zu\n", args.arguments.size());
    for (const char* argument : args.arguments) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(argument); *p; ++p) std::printf("%02x", *p);
        std::printf("\n");
    }
    return 0;
}
