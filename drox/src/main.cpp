#include <cstdio>

int main() {
  std::puts("qel-drox: the console is not built yet; only parts of the mesh library under it exist (run `make test`).");
  return 0;
}
