// Registers three clean-up functions with the exit registry and returns from main: the lines
// after "main returns" show the order in which the registry runs them at exit.
#include <cstdio>

#include "qdl_base/source/base/exit_registry.h"

namespace {
void Say(void* text) {
    std::printf("%s\n", static_cast<const char*>(text));
    std::fflush(stdout);
}
}  // namespace

int main() {
    static const char* const names[] = {"f1", "f2", "f3"};
    for (const char* name : names) {
        if (!qdl::ExitRegistry::Register(Say, const_cast<char*>(name))) std::printf("refused %s\n", name);
    }
    std::printf("main returns\n");
    std::fflush(stdout);
    return 0;
}
