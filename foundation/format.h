// The base runtime's printf engine. Formats are checked before anything is written: a format the
// engine does not accept gives an empty result and 0, never a guess at the arguments.
//
// Accepted: flags ' ', '#', '+', '-', '.', digits (width and precision), positional "N$"
// conversions (every index up to the highest must be used), the size prefixes "ll" and "I64",
// and the conversions d i o u x X c C D O U, e E f F g G, s S p P and %. S and C take UTF-16
// (char16_t) text and units, written as UTF-8. Rejected: '*', 'h', a single 'l', 'L', 'n', 'z',
// and every other byte; more than 64 conversions or one of 64 characters or more. (No printf
// format attribute: the accepted set is not printf's, and %zu or %ld would pass the compiler.)
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Velmora::String {

// Formats into buffer (size bytes with the terminator); returns the characters written before the
// terminator. Null buffer or size 0 gives 0; a null format gives an empty buffer and 0.
int Format(char* buffer, size_t size, const char* format, ...);
// The same over an argument list; the buffer's last byte is always set to the terminator.
int VFormat(char* buffer, size_t size, const char* format, va_list args);
// The engine: size 0 gives 0 without writing; the output is always terminated otherwise.
int FormatCore(char* buffer, size_t size, const char* format, va_list args);
// Formats into a caller buffer of 1024 bytes.
int Format1024(char* buffer, const char* format, ...);

}  // namespace Velmora::String
