#include <cstdio>

int main() {
  std::fputs("runner: not built yet\n", stderr);
  return 1;
}
