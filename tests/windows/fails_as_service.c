/* A new program for the service's roll-back test: it passes the self-check (exit status 0 with
   -selfcheck) and, started by the service manager, ends at once without ever connecting to it. */
#include <string.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-selfcheck") == 0) return 0;
  }
  return 3;
}
