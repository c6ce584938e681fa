// The C runtime's low-level file functions as a Windows program includes them (<io.h>): open,
// read, write, seek, close, access, unlink, find. See platform/crt/crt_file.h.
#pragma once

#include "platform/crt/crt_file.h"
