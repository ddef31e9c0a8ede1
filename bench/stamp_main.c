/* A stand-in renderer that only notes when it got to run: at the top of main
 * it reads CLOCK_MONOTONIC and writes the nanoseconds, as decimal text, into
 * the file named by ZANFI_STAMP_FILE. The text goes to FILE.tmp first and is
 * renamed into place, so a reader polling for FILE never sees half of it.
 * Its arguments are ignored. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(void) {
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* path = getenv("ZANFI_STAMP_FILE");
  if (path == NULL || *path == '\0' || strlen(path) > 4000) return 1;
  char temp[4096] = {0};
  snprintf(temp, sizeof temp, "%s.tmp", path);
  FILE* file = fopen(temp, "w");
  if (file == NULL) return 1;
  fprintf(file, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  if (fclose(file) != 0) return 1;
  return rename(temp, path) == 0 ? 0 : 1;
}
