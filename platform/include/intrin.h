// The compiler intrinsics the program uses, declared as the Windows compiler's <intrin.h> does.
// On a processor without CPUID (not x86) every register reads as 0. Do not include the
// compiler's <cpuid.h> beside this header: it declares a __cpuidex of its own.
#pragma once

extern "C" {
// cpuInfo receives EAX, EBX, ECX and EDX of CPUID leaf `function_id` (sub-leaf 0).
void __cpuid(int cpuInfo[4], int function_id);
// As __cpuid, with ECX = `subfunction_id`.
void __cpuidex(int cpuInfo[4], int function_id, int subfunction_id);
}
