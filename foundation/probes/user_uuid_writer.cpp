// A second process of the tests' world: stores its first argument as the persistent user id,
// through the foundation's registry calls. Exits 0 when it was stored, 1 when not, 2 without an
// argument.
#include "foundation/registry.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    return Velmora::Registry::WriteUserUuid(argv[1]) ? 0 : 1;
}
