// The bx_http command line.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  std::fprintf(stderr, "no command specified\n\nusage: %s <command>\n", argv[0]);
  return 2;
}
