/*
 * Turns a failed check into one error-level message, sent when the temporary LogMessage dies at
 * the statement's end.
 */
#include "qdl_base/source/base/assertion.h"

#include "qdl_base/source/base/diag.h"

namespace qdl {

void ReportAssertion(const char* expression, const char* file, int line) {
    Diag::LogMessage(Diag::LEVEL_ERROR, Diag::kGlobalChannel, file, line, "assertion failed: %s") << expression;
}

}  // namespace qdl
