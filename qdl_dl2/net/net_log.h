// A log record of the network library, made only when its level is enabled for the channel, so a
// debug line on the network thread's every wait costs one check when nobody listens.
#pragma once

#include "qdl_base/source/base/diag.h"

#define QDL_NET_LOG(level, channel, format)                 \
    if (!::qdl::Diag::IsEnabled((level), (channel))) {      \
    } else                                                  \
        ::qdl::Diag::LogMessage((level), (channel), __FILE__, __LINE__, (format))
