// Prints the persistent user id as a second process of the same world sees it, into the file
// named by its first argument (native path).
#include <fstream>

#include "bootstrapper/system_functions.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ofstream(argv[1], std::ios::trunc) << Bootstrapper::GetOrCreateUserUuid();
    return 0;
}
