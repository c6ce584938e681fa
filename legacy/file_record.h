// The record behind a file handle of the archive library: one counted reference to the file's
// stream, which keeps its position, name, block entry and archive.
#pragma once

#include "legacy/iostack/io_stream.h"

struct HZFILERecord {
    System_Tarvex::IOStreamRef stream;
};
