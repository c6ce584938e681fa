// Programming errors of the network library: a failed check is reported (expression, source file
// and line, at error level on the "global" channel) and the code goes on with its safe path; it
// never ends the process.
#pragma once

namespace qdl {

void ReportAssertion(const char* expression, const char* file, int line);

}  // namespace qdl

// True when the condition holds; otherwise reports it and is false.
#define QDL_CHECK(condition) ((condition) ? true : (::qdl::ReportAssertion(#condition, __FILE__, __LINE__), false))
