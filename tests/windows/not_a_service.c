/* A new program that passes the self-check of a self-upgrade (-selfcheck: exit status 0) and then
   fails as the service: it ends at once with status 3 and never connects to the service manager,
   as an agent that cannot start does. */
#include <string.h>

int main(int argc, char** argv) {
  return argc > 1 && strcmp(argv[1], "-selfcheck") == 0 ? 0 : 3;
}
