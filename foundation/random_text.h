// Text nobody can foresee, for names that must not be taken before the program makes them
// (temporary files and folders). Drawn from the system's UUID generator, whose version-4 ids
// are random but for their version and variant bits.
#pragma once

#include <cstddef>

namespace Velmora::Util {

// Writes `digits` random lower-case hexadecimal digits and a terminator into out (digits + 1
// bytes). False, with out empty, when the generator fails.
bool RandomHex(char* out, size_t digits);

}  // namespace Velmora::Util
