// Program launcher. See launcher.h.
//
// Everything a child needs (its copy of the parameter text, the argument
// table, the pipes, its stacks and, for LaunchOpen, the handle and its
// streams) is made before the child exists, so that between its creation and
// exec the child only changes folder, cuts its copy of the text, moves
// descriptors and calls execvp or _exit: no allocation, no lock, nothing of
// the toolkit. A failure in the caller after the child exists is then
// impossible, and a non-zero result never lies.
//
// The child is made the way posix_spawn makes one: clone with CLONE_VM and
// CLONE_VFORK, so it runs on its own small stack in the caller's memory
// until exec, and the caller resumes once exec has replaced it. A plain fork
// copies the page tables of all the caller's memory (some 50 MB in a GTK
// program), which costs milliseconds per launch, twice over for a detached
// child. Sharing memory is safe here because the child writes only into the
// buffers prepared for it, and it runs no signal handler of the caller's.

#include "desktop/launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <new>

// ---------------------------------------------------------------------------
// Types and state
// ---------------------------------------------------------------------------
namespace {

// One pipe of a LaunchOpen child: the end that becomes one of the child's
// standard descriptors and the end the caller keeps as a stream.
struct LaunchPipe {
  unsigned flag;
  int target;        // 0, 1 or 2 in the child
  bool childReads;   // the child's end is the read end (its standard input)
  const char* mode;  // of the caller's stream
  int child = -1;
  int caller = -1;
  std::FILE* stream = nullptr;
};

// What the child works from; filled in the caller, read (and the text cut)
// by the child.
struct ChildPlan {
  const char* directory = "";
  char* text = nullptr;  // the copy of the parameter text made for the child, cut in place
  std::size_t length = 0;
  char** arguments = nullptr;  // LaunchMaxArguments + 2 entries
  LaunchPipe* pipes = nullptr;
  int pipeCount = 0;
  sigset_t callerMask;           // the caller's signal mask, which the program gets
  char* childStack = nullptr;    // top of the stack of the child that execs
  char* middleStack = nullptr;   // top of the stack of a detached child's middle process
};

// execvp needs a few kilobytes of stack for the PATH search and the lazy
// binding of a first call a few more; the rest is headroom for sanitizer
// builds.
constexpr std::size_t kStackSize = 64 * 1024;

struct LauncherState {
  pthread_mutex_t lock;
  bool ready = false;
  ProgramHandle* newest = nullptr;  // head of the handle list
};

LauncherState g_launcher;

constexpr unsigned kPipeFlags = LaunchReadOutput | LaunchWriteInput | LaunchReadError;

// ---------------------------------------------------------------------------
// Internal functions
// ---------------------------------------------------------------------------
bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The one reading of the splitting rules, shared by the pure splitter, the
// counter and the in-place cutter so that the three can never disagree.
// `visit(begin, end)` gets each argument as [begin, end); text[end] is the
// byte that ended it (or the end of the text), and scanning resumes after it,
// so a visitor may overwrite text[end].
template <typename Visit>
void ForEachArgument(const char* text, std::size_t length, Visit&& visit) {
  std::size_t at = 0;
  while (at < length) {
    if (IsWhitespace(text[at])) {
      ++at;
      continue;
    }
    std::size_t begin = at;
    std::size_t end = at;
    if (text[at] == '"') {
      // A quoted argument cannot hold a quote or a newline: there are no
      // escapes, so either of them ends it.
      begin = at + 1;
      end = begin;
      while (end < length && text[end] != '"' && text[end] != '\n') ++end;
    } else {
      while (end < length && !IsWhitespace(text[end])) ++end;
    }
    visit(begin, end);
    at = end + 1;
  }
}

bool IsUsable(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  if (S_ISDIR(status.st_mode) || status.st_size <= 0) return false;
  return access(path.c_str(), X_OK) == 0;
}

// Keeps pipe descriptors clear of 0, 1 and 2, which a caller that closed its
// standard descriptors would otherwise get back from pipe(); the child's
// dup2 onto 0, 1 and 2 could then overwrite another pipe's end.
int LiftAboveStandard(int fd) {
  if (fd > 2) return fd;
  const int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return lifted;
}

// Both ends are close-on-exec: the child's end becomes a standard
// descriptor through dup2 (which clears the flag on the copy), and the
// caller's end must not leak into this or any later child.
bool OpenPipe(LaunchPipe& pipe) {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  const int readEnd = LiftAboveStandard(ends[0]);
  const int writeEnd = LiftAboveStandard(ends[1]);
  pipe.child = pipe.childReads ? readEnd : writeEnd;
  pipe.caller = pipe.childReads ? writeEnd : readEnd;
  if (readEnd < 0 || writeEnd < 0) return false;
  pipe.stream = fdopen(pipe.caller, pipe.mode);
  if (pipe.stream == nullptr) return false;
  fwide(pipe.stream, -1);
  return true;
}

void ClosePipe(LaunchPipe& pipe) {
  if (pipe.stream != nullptr) {
    std::fclose(pipe.stream);  // closes the caller's end with it
  } else if (pipe.caller >= 0) {
    close(pipe.caller);
  }
  if (pipe.child >= 0) close(pipe.child);
  pipe.stream = nullptr;
  pipe.caller = pipe.child = -1;
}

// A handler of the caller's would run in the caller's memory while the
// child shares it; exec resets every handled signal to its default anyway,
// so doing it first changes nothing for the program that is started.
void ResetSignalHandlers() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) != 0) continue;
    const bool handled = (action.sa_flags & SA_SIGINFO) != 0 ||
                         (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (!handled) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

// Runs in the child, on its own stack. Only async-signal-safe calls, and
// writes only into the plan's own buffers.
[[noreturn]] void RunChild(ChildPlan& plan) {
  ResetSignalHandlers();
  sigprocmask(SIG_SETMASK, &plan.callerMask, nullptr);
  if (plan.directory[0] != '\0' && chdir(plan.directory) != 0) {
    // A folder that cannot be entered does not stop the program: it runs
    // in the folder it inherited.
  }
  const std::size_t count = LaunchSplitInPlace(plan.text, plan.length, plan.arguments + 1,
                                               static_cast<std::size_t>(LaunchMaxArguments));
  // The caller refused texts with more arguments; the bound keeps the
  // table safe all the same.
  const std::size_t last = count < std::size_t(LaunchMaxArguments) ? count : std::size_t(LaunchMaxArguments);
  plan.arguments[1 + last] = nullptr;
  for (int i = 0; i < plan.pipeCount; ++i) {
    LaunchPipe& pipe = plan.pipes[i];
    if (pipe.child < 0) continue;
    dup2(pipe.child, pipe.target);
    close(pipe.caller);
    close(pipe.child);
  }
  execvp(plan.arguments[0], plan.arguments);
  // _exit, not exit: no exit handlers of the caller's program, and none of
  // the stdio buffers it shares flushed from here.
  _exit(1);
}

int ChildMain(void* plan) { RunChild(*static_cast<ChildPlan*>(plan)); }

// SIGCHLD as the exit signal makes the child an ordinary one, which
// waitpid without __WALL (and init, once it is orphaned) can reap.
pid_t CloneChild(int (*main)(void*), char* stack, ChildPlan& plan) {
  return clone(main, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
}

// A detached child's middle process: starts the real child and ends at once.
int MiddleMain(void* data) {
  ChildPlan& plan = *static_cast<ChildPlan*>(data);
  _exit(CloneChild(ChildMain, plan.childStack, plan) < 0 ? 1 : 0);
}

// Blocks every signal in the calling thread while a child shares its memory,
// so that no handler runs in the child before it has reset them.
pid_t StartChild(int (*main)(void*), char* stack, ChildPlan& plan) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &plan.callerMask);
  const pid_t pid = CloneChild(main, stack, plan);
  pthread_sigmask(SIG_SETMASK, &plan.callerMask, nullptr);
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Starts a child that nobody will wait for without leaving a zombie or a
// handler behind. A short-lived middle process starts the real child and
// ends at once; the caller reaps the middle process by its own id, and the
// real child, orphaned, is reaped by init. A SIGCHLD handler or
// waitpid(-1, ...) would instead take exit statuses that belong to other
// parts of the program (GLib's child watches, LaunchOpen handle holders),
// and a list reaped later would keep zombies until the next launch.
// Returns false when the real child could not be started.
bool StartDetached(ChildPlan& plan) {
  const pid_t middle = StartChild(MiddleMain, plan.middleStack, plan);
  if (middle < 0) return false;
  const int status = WaitFor(middle);
  // When the middle process cannot be waited for (SIGCHLD ignored by someone
  // else) nothing says the real child is missing: it was started.
  return status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void LinkHandle(ProgramHandle* handle) {
  pthread_mutex_lock(&g_launcher.lock);
  handle->next = g_launcher.newest;
  if (g_launcher.newest != nullptr) g_launcher.newest->previous = handle;
  g_launcher.newest = handle;
  pthread_mutex_unlock(&g_launcher.lock);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions: splitting
// ---------------------------------------------------------------------------
std::vector<std::string> LaunchSplitArguments(std::string_view parameters) {
  std::vector<std::string> arguments;
  ForEachArgument(parameters.data(), parameters.size(), [&](std::size_t begin, std::size_t end) {
    arguments.emplace_back(parameters.substr(begin, end - begin));
  });
  return arguments;
}

std::size_t LaunchCountArguments(std::string_view parameters) {
  std::size_t count = 0;
  ForEachArgument(parameters.data(), parameters.size(), [&](std::size_t, std::size_t) { ++count; });
  return count;
}

std::size_t LaunchSplitInPlace(char* text, std::size_t length, char** arguments, std::size_t capacity) {
  std::size_t count = 0;
  ForEachArgument(text, length, [&](std::size_t begin, std::size_t end) {
    text[end] = '\0';
    if (count < capacity) arguments[count] = text + begin;
    ++count;
  });
  return count;
}

// ---------------------------------------------------------------------------
// Public functions: locating
// ---------------------------------------------------------------------------
std::string LaunchFindExecutable(const std::string& executable) {
  const std::string text = executable.c_str();
  if (text.empty()) return std::string();
  if (text.find('/') != std::string::npos && IsUsable(text)) return text;
  if (text[0] == '/') return std::string();  // an absolute path is never searched for
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::string();

  // A relative text with a '/' is tried below each entry too, and an empty
  // entry is skipped rather than read as the current folder: the current
  // folder is tried only where PATH names it.
  const std::string_view entries(path);
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t end = entries.find(':', start);
    if (end == std::string_view::npos) end = entries.size();
    if (end > start) {
      std::string candidate(entries.substr(start, end - start));
      if (candidate.back() != '/') candidate += '/';
      candidate += text;
      if (IsUsable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// Public functions: starting
// ---------------------------------------------------------------------------
void LauncherInit() {
  if (g_launcher.ready) return;
  if (pthread_mutex_init(&g_launcher.lock, nullptr) == 0) g_launcher.ready = true;
}

std::intptr_t LaunchProgram(const std::string& executable) { return LaunchProgram(executable, "", "", 0); }

std::intptr_t LaunchProgram(const std::string& executable, const std::string& parameters,
                            const std::string& workingDirectory) {
  return LaunchProgram(executable, parameters, workingDirectory, 0);
}

std::intptr_t LaunchProgram(const std::string& executable, const std::string& parameters,
                            const std::string& workingDirectory, unsigned flags) {
  const bool open = (flags & LaunchOpen) != 0;
  const bool wait = (flags & LaunchWait) != 0;
  // Waiting before anyone can drain a pipe would hang the caller for ever
  // once the child fills one.
  if (wait && (flags & kPipeFlags) != 0) return 0;
  if (open && !g_launcher.ready) return 0;

  // The child's copy of the text, cut in place by the child; counted now
  // so that a text with more arguments than the table holds starts nothing
  // rather than a command that nobody wrote.
  std::string text = parameters.c_str();
  if (LaunchCountArguments(text) > static_cast<std::size_t>(LaunchMaxArguments)) return 0;
  if (LaunchFindExecutable(executable).empty()) return 0;

  char* arguments[LaunchMaxArguments + 2] = {nullptr};
  // Entry 0 is the text as given, never the path the search found; execvp
  // reads but never writes its argument vector.
  arguments[0] = const_cast<char*>(executable.c_str());

  LaunchPipe pipes[] = {
      {LaunchReadOutput, STDOUT_FILENO, false, "r"},
      {LaunchWriteInput, STDIN_FILENO, true, "w"},
      {LaunchReadError, STDERR_FILENO, false, "r"},
  };
  // The children's stacks live in this frame, like the argument table, so a
  // launch maps and unmaps no memory. Stacks grow down on every target this
  // builds for, so each child gets the top of its own part.
  alignas(64) char stacks[2 * kStackSize];
  ChildPlan plan;
  plan.childStack = stacks + kStackSize;
  plan.middleStack = stacks + 2 * kStackSize;
  plan.directory = workingDirectory.c_str();
  plan.text = text.data();
  plan.length = text.size();
  plan.arguments = arguments;
  plan.pipes = pipes;
  plan.pipeCount = open ? 3 : 0;

  ProgramHandle* handle = nullptr;
  if (open) {
    handle = new (std::nothrow) ProgramHandle{};
    bool made = handle != nullptr;
    for (LaunchPipe& pipe : pipes) {
      if (made && (flags & pipe.flag) != 0) made = OpenPipe(pipe);
    }
    if (!made) {
      for (LaunchPipe& pipe : pipes) ClosePipe(pipe);
      delete handle;
      return 0;
    }
  }

  if (!open && !wait) return StartDetached(plan) ? 1 : 0;

  const pid_t pid = StartChild(ChildMain, plan.childStack, plan);
  if (pid < 0) {
    for (LaunchPipe& pipe : pipes) ClosePipe(pipe);
    delete handle;
    return 0;
  }

  if (open) {
    for (LaunchPipe& pipe : pipes) {
      if (pipe.child >= 0) close(pipe.child);
    }
    handle->pid = static_cast<std::int32_t>(pid);
    handle->output = pipes[0].stream;
    handle->input = pipes[1].stream;
    handle->error = pipes[2].stream;
    // Filled before it is linked, so that a reader of the list under the
    // lock never meets a half-made handle.
    LinkHandle(handle);
  }
  if (wait) WaitFor(pid);  // the status is discarded
  return open ? reinterpret_cast<std::intptr_t>(handle) : 1;
}
