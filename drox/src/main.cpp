#include <cstdio>

int main() {
  std::puts("qel-drox: the console is not built yet; only the mesh library's lower layers exist (run `make test`).");
  return 0;
}
