/*
 * Prints the program name and version line to standard output, then exits with status 0.
 */
#include <cstdio>

int main() {
    std::fputs("ostrad 0.1.0\n", stdout);
    return 0;
}
