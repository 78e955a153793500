#include <cstdio>

int main() {
    std::printf("mirelo-ota %s\n", MIRELO_VERSION_TEXT);
    return 0;
}
