// <softpub.h>: the Authenticode action WINTRUST_ACTION_GENERIC_VERIFY_V2 (platform/wintrust).
#pragma once
#include <wintrust.h>
