// sleeper: sleeps for argv[1] milliseconds (default 10000) and exits 0.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    Sleep(argc > 1 ? static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)) : 10000u);
    return 0;
}
