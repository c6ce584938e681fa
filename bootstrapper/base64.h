// The worker's base64 encoder, with which it passes the embedded metadata on in text form: the
// foundation's.
#pragma once

#include "foundation/base64.h"

namespace Bootstrapper {

using Velmora::String::Base64EncodedLength;
using Velmora::String::Base64Encode;

}  // namespace Bootstrapper
