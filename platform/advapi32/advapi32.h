// ADVAPI32: tokens, privileges and security descriptors (later the registry, SIDs, access
// checks). Each area has its own header in this folder; the ones present are included here.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

#if __has_include("platform/advapi32/token.h")
#include "platform/advapi32/token.h"
#endif
#if __has_include("platform/advapi32/sddl.h")
#include "platform/advapi32/sddl.h"
#endif
#if __has_include("platform/advapi32/security.h")
#include "platform/advapi32/security.h"
#endif
#if __has_include("platform/advapi32/registry.h")
#include "platform/advapi32/registry.h"
#endif
#if __has_include("platform/advapi32/logon.h")
#include "platform/advapi32/logon.h"
#endif
#if __has_include("platform/advapi32/service.h")
#include "platform/advapi32/service.h"
#endif
#if __has_include("platform/advapi32/sid_text.h")
#include "platform/advapi32/sid_text.h"
#endif
#if __has_include("platform/advapi32/user_name.h")
#include "platform/advapi32/user_name.h"
#endif
