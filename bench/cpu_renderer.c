/* A CPU-bound stand-in renderer for the farm benchmark. It reads the frame
 * range from its arguments as the real renderer does (the word after
 * "-start" and the word after "-end") and spends a fixed amount of CPU time
 * on every frame, so that a chunk costs in proportion to its frames.
 *
 *   ZANFI_CPU_FRAME_MS  CPU milliseconds a frame, 20 by default; 0 makes a
 *                       program that ends at once, for the cost of a task
 *   ZANFI_CPU_FRAMES    frames without a range (the whole document), 240
 *
 * Each frame is measured on CLOCK_PROCESS_CPUTIME_ID, not on the wall
 * clock: a frame costs the same CPU whether it runs alone or beside others,
 * and what a farm then gains in wall time is what it gained by spreading
 * the work. Exit status 0, or 2 for a range that is not two numbers. */
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long CpuNanoseconds(void) {
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static long ReadNumber(const char* name, long fallback) {
  const char* text = getenv(name);
  return text != NULL && *text != '\0' ? strtol(text, NULL, 10) : fallback;
}

/* The frame's "work": arithmetic the compiler cannot drop, between looks at
 * the clock, which is a system call and would otherwise be the whole cost. */
static volatile unsigned long g_sink;

static void RenderFrame(long long cpuNanoseconds) {
  const long long until = CpuNanoseconds() + cpuNanoseconds;
  unsigned long state = g_sink + 1;
  while (CpuNanoseconds() < until) {
    for (int i = 0; i < 4096; ++i) state = state * 6364136223846793005UL + 1442695040888963407UL;
    g_sink = state;
  }
}

int main(int argc, char** argv) {
  const long frameMs = ReadNumber("ZANFI_CPU_FRAME_MS", 20);
  long first = 1;
  long last = ReadNumber("ZANFI_CPU_FRAMES", 240);
  for (int i = 1; i + 1 < argc; ++i) {
    char* end = NULL;
    if (strcmp(argv[i], "-start") == 0) {
      first = strtol(argv[i + 1], &end, 10);
      if (end == argv[i + 1] || *end != '\0') return 2;
    } else if (strcmp(argv[i], "-end") == 0) {
      last = strtol(argv[i + 1], &end, 10);
      if (end == argv[i + 1] || *end != '\0') return 2;
    }
  }
  if (frameMs <= 0) return 0;
  for (long frame = first; frame <= last; ++frame) RenderFrame(frameMs * 1000000LL);
  return 0;
}
