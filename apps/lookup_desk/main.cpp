#include <cstdio>

int main() {
    std::printf("lookup_desk: toolkit built\n");
    return 0;
}
