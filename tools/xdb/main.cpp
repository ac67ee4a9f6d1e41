#include <cstdio>

int main() {
    std::fputs("pavix-xdb: not built yet\n", stderr);
    return 1;
}
