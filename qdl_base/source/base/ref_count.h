// The intrusive counted base and pointer of the network and content libraries. They are the
// foundation's thread-safe count (Velmora::Lock::RefCounted) under the names these libraries use:
// a 32-bit count changed atomically, deleting the object through its virtual destructor on the
// release that brings it to zero; the pointer holds one reference and a move empties its source.
#pragma once

#include "foundation/ref_counted.h"

namespace vmr {

// T is the interface the count belongs to; it only names the base, the count is the same.
template <class T>
class atomic_ref_count_base : public Velmora::Lock::RefCounted {};

template <class T>
using intrusive_ptr = Velmora::Lock::RefPtr<T>;

}  // namespace vmr
