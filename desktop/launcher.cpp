// Program launcher. See launcher.h.
//
// Children come from glibc's posix_spawn: it makes a child as cheaply as the
// platform allows (no copy of the caller's page tables, which a plain fork
// of a GTK program's 50 MB pays for in milliseconds), runs it on a stack of
// its own, and reports a failed exec to the caller. Nothing of ours runs in
// the child: the argument table is cut here, in the caller, and the working
// folder, the pipes and the signal state are handed to posix_spawn as file
// actions and attributes.
//
// The file started is the very path that the executable check passed, given
// to posix_spawn (not posix_spawnp, which would search PATH again by rules of
// its own); posix_spawn never falls back to a shell for a file the kernel
// cannot run, so such a file starts nothing.
//
// A detached child (neither LaunchWait nor LaunchOpen) is left to GLib's
// child watch on the default main context, which reaps it by its own pid
// once it ends. The event loop iterates that context. Reaping by pid, rather
// than by waitpid(-1) or a SIGCHLD handler of ours, leaves every other
// child's status to whoever waits for it.

#include "desktop/launcher.h"

#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <new>

extern char** environ;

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

// What chdir needs: a folder with search permission for the effective ids.
bool CanEnter(const char* folder) {
  struct stat status {};
  return stat(folder, &status) == 0 && S_ISDIR(status.st_mode) && faccessat(AT_FDCWD, folder, X_OK, AT_EACCESS) == 0;
}

// The child changes folder before its exec, so a relative path that was
// checked from the caller's folder must name that folder to mean the same
// file there. Empty when the caller's folder has no name left.
std::string FromCallersFolder(const std::string& path) {
  if (path[0] == '/') return path;
  char* here = getcwd(nullptr, 0);  // glibc sizes the buffer, however deep the folder
  if (here == nullptr) return std::string();
  std::string absolute(here);
  std::free(here);
  if (absolute.back() != '/') absolute += '/';
  return absolute + path;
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

// What the child gets beyond the file and its arguments: the folder
// (`folder` may be null), its ends of the pipes as its standard
// descriptors, and its signal state. 0 or an error number.
int DescribeChild(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes, const char* folder,
                  const LaunchPipe* pipes, std::size_t pipeCount) {
  int error = 0;
  if (folder != nullptr) error = posix_spawn_file_actions_addchdir_np(&actions, folder);
  // The pipe ends are above 2 (LiftAboveStandard), so no dup2 overwrites
  // another pipe's end; the originals are close-on-exec.
  for (std::size_t i = 0; i < pipeCount && error == 0; ++i) {
    if (pipes[i].child >= 0) error = posix_spawn_file_actions_adddup2(&actions, pipes[i].child, pipes[i].target);
  }
  // The program gets the caller's signal mask as it stands now. A caught
  // signal goes back to its default anyway; an ignored one stays ignored,
  // as nohup and a shell's background jobs rely on, except two. SIGPIPE: the
  // libraries of a GTK program (libdbus, GIO) ignore it for their own
  // sockets, and a renderer that writes into a closed pipe must end as it
  // would when started from a shell. SIGCHLD: some launchers start this
  // program with it ignored, and a renderer that inherited that would have
  // its own children reaped by the kernel, so that its waits for them fail
  // with ECHILD.
  sigset_t mask;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  if (error == 0) error = pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &mask);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return error;
}

// 0 once the program runs (exec has succeeded), else an error number; a
// child whose exec failed has been reaped by posix_spawn itself.
int Spawn(pid_t& pid, const char* file, char* const* arguments, const char* folder, const LaunchPipe* pipes,
          std::size_t pipeCount) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return error;
  error = posix_spawnattr_init(&attributes);
  if (error == 0) {
    error = DescribeChild(actions, attributes, folder, pipes, pipeCount);
    if (error == 0) error = posix_spawn(&pid, file, &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The watch has reaped the child by the time this runs; how it ended is
// nobody's concern.
void ForgetChild(GPid, gint, gpointer) {}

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
  // Program text ends at its first NUL.
  std::string text = executable.c_str();  // NOLINT(readability-redundant-string-cstr): cut at the NUL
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

  // A copy of the text, cut in place into the argument table. A text with
  // more arguments than the table holds starts nothing rather than a
  // command that nobody wrote.
  std::string text = parameters.c_str();  // NOLINT(readability-redundant-string-cstr): cut at the NUL
  char* arguments[LaunchMaxArguments + 2] = {nullptr};
  const std::size_t count =
      LaunchSplitInPlace(text.data(), text.size(), arguments + 1, static_cast<std::size_t>(LaunchMaxArguments));
  if (count > static_cast<std::size_t>(LaunchMaxArguments)) return 0;
  // Entry 0 is the text as given, never the path the search found;
  // posix_spawn reads but never writes the argument vector.
  arguments[0] = const_cast<char*>(executable.c_str());

  std::string file = LaunchFindExecutable(executable);
  if (file.empty()) return 0;
  // A folder that cannot be entered does not stop the program: it runs in
  // the folder it inherits.
  const char* folder = workingDirectory.c_str();
  if (folder[0] == '\0' || !CanEnter(folder)) folder = nullptr;
  if (folder != nullptr) file = FromCallersFolder(file);
  if (file.empty()) return 0;

  LaunchPipe pipes[] = {
      {LaunchReadOutput, STDOUT_FILENO, false, "r"},
      {LaunchWriteInput, STDIN_FILENO, true, "w"},
      {LaunchReadError, STDERR_FILENO, false, "r"},
  };
  // The handle and its streams are made before the child exists, so that
  // no failure can come after it: a non-zero result never lies.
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

  const std::size_t pipeCount = open ? 3 : 0;
  pid_t pid = -1;
  int error = Spawn(pid, file.c_str(), arguments, folder, pipes, pipeCount);
  // The folder was checked a moment ago; if it has gone since, the child
  // runs where it would have had it been missing from the start.
  if (error != 0 && folder != nullptr && !CanEnter(folder)) {
    error = Spawn(pid, file.c_str(), arguments, nullptr, pipes, pipeCount);
  }
  if (error != 0) {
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
  if (wait) {
    WaitFor(pid);  // the status is discarded
  } else if (!open) {
    g_child_watch_add(pid, ForgetChild, nullptr);
  }
  return open ? reinterpret_cast<std::intptr_t>(handle) : 1;
}
