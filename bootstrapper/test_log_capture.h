// The tests' log capture under the name some tests use; see log_capture_for_tests.h.
#pragma once

#include "bootstrapper/log_capture_for_tests.h"

namespace Bootstrapper::testing {
using test_support::LogCapture;
}
