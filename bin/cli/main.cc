#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("0.1.0-dev");
    return 0;
  }
  std::fputs("quorvel: the command tree is not built yet\n", stderr);
  return 124;
}
