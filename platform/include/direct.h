// The C runtime's folder functions as a Windows program includes them (<direct.h>): _wmkdir,
// _wrmdir. See platform/crt/crt_file.h.
#pragma once

#include "platform/crt/crt_file.h"
