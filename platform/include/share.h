// The C runtime's share modes for _wsopen (<share.h>). See platform/crt/crt_file.h.
#pragma once

#include "platform/crt/crt_file.h"
