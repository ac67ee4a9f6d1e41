#include <cstdio>

int main() {
    std::fputs("pavix-agent: not built yet\n", stderr);
    return 1;
}
