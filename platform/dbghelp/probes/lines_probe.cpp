// A shared library with line tables and a local function, for the symbol library's tests: it is
// loaded at a place of the loader's choosing, as every library the program uses is.
namespace {

constexpr int kInstructionLine = __LINE__ + 3;
__attribute__((noinline)) char* AfterAnInstruction() {
    char* next;
    __asm__ volatile("lea 0(%%rip), %0" : "=r"(next));  // the address after this instruction
    return next;
}

}  // namespace

// An address inside the local function's instruction at kInstructionLine.
extern "C" __attribute__((visibility("default"))) void* thalgrim_lines_probe_instruction() {
    return AfterAnInstruction() - 1;
}

extern "C" __attribute__((visibility("default"))) int thalgrim_lines_probe_instruction_line() { return kInstructionLine; }
