/* A CPU-bound stand-in renderer for the farm benchmark. It reads the frame
 * range from its arguments as the real renderer does (the word after
 * "-start" and the word after "-end") and spends a fixed amount of CPU time
 * on every frame, so that a chunk costs in proportion to its frames.
 *
 *   ZANFI_CPU_FRAME_MS  CPU milliseconds a frame, 20 by default; 0 makes a
 *                       program that ends at once, for the cost of a task
 *   ZANFI_CPU_FRAMES    frames without a range (the whole document), 240
 *   ZANFI_CPU_WRITE     a path's start ("out/frame_"): each frame, once
 *                       spent, is written to it and the frame's five
 *                       digits and ".ppm", a few bytes, as a renderer
 *                       writes its image
 *   ZANFI_CPU_MARK      a folder in which the run makes mark.PID as it
 *                       starts, for the time from a farm's start to its
 *                       first chunk's
 *
 * Each frame is measured on CLOCK_PROCESS_CPUTIME_ID, not on the wall
 * clock: a frame costs the same CPU whether it runs alone or beside others,
 * and what a farm then gains in wall time is what it gained by spreading
 * the work. Exit status 0, or 2 for a range that is not two numbers. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

static void WriteFrame(const char* start, long frame) {
  char path[4096];
  snprintf(path, sizeof path, "%s%05ld.ppm", start, frame);
  FILE* file = fopen(path, "wb");
  if (file == NULL) return;
  fputs("P6\n1 1\n255\nzzz", file);
  fclose(file);
}

int main(int argc, char** argv) {
  const char* mark = getenv("ZANFI_CPU_MARK");
  if (mark != NULL && *mark != '\0') {
    char path[4096];
    snprintf(path, sizeof path, "%s/mark.%ld", mark, (long)getpid());
    close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  const char* pattern = getenv("ZANFI_CPU_WRITE");
  if (pattern != NULL && *pattern == '\0') pattern = NULL;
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
  for (long frame = first; frame <= last && (frameMs > 0 || pattern != NULL); ++frame) {
    if (frameMs > 0) RenderFrame(frameMs * 1000000LL);
    if (pattern != NULL) WriteFrame(pattern, frame);
  }
  return 0;
}
