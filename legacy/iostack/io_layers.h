// The layer descriptors the stack builder pushes. The disk layers (direct, memory, baseoffset,
// locking, unbuffered, IOAlignUnit, blockmap) are here; the archive-format layers (tarvex_read,
// checksum, delta, metadata, md5verify) are reached through functions that give null while their
// layer is not part of the build, and a mask naming one builds its stack without it.
#pragma once

#include "legacy/iostack/io_stream.h"

namespace System_Tarvex {

extern const IOLayer kDirectLayer;
extern const IOLayer kMemoryLayer;
extern const IOLayer kBaseOffsetLayer;
extern const IOLayer kLockingLayer;
extern const IOLayer kUnbufferedLayer;
extern const IOLayer kAlignUnitLayer;
extern const IOLayer kBlockmapLayer;

const IOLayer* TarvexReadLayer();
const IOLayer* ChecksumLayer();
const IOLayer* DeltaLayer();
const IOLayer* MetadataLayer();
const IOLayer* Md5VerifyLayer();

// The memory layer's buffer: the Open request's buffer field may hand one in (the caller keeps
// it); otherwise the layer makes one of kMemoryLayerDefaultSize bytes.
struct MemoryBuffer {
    uint32_t size;
    uint32_t capacity;
    uint8_t* bytes;  // from Velmora::Memory
};

}  // namespace System_Tarvex
