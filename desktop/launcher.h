// Program launcher: starts another program as a child process from an
// executable text, one parameter text and a working folder, never through a
// shell.
//
// State: the list of ProgramHandle records of children started with
// LaunchOpen, newest first, guarded by one mutex. Children started with
// neither LaunchWait nor LaunchOpen are reaped, each by its own pid, by
// GLib's child watch on the default main context, which the caller's event
// loop iterates; so the caller must neither ignore SIGCHLD nor wait for any
// child (waitpid(-1)) but its own. Texts are bytes handed to the system
// unconverted; each ends at its first NUL byte, as every program text does.
// Callers: the front end's render action, and zanfi-farm (farm/main.cpp and
// its Slurm engine), which needs no GTK for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

enum LaunchFlags : unsigned {
  LaunchWait = 1,         // block until the child has ended; refused together with a pipe flag
  LaunchOpen = 4,         // keep and return a ProgramHandle; the child is never reaped here
  LaunchReadOutput = 8,   // with LaunchOpen: the child's standard output to ProgramHandle::output
  LaunchWriteInput = 16,  // with LaunchOpen: ProgramHandle::input to the child's standard input
  LaunchReadError = 32,   // with LaunchOpen: the child's standard error to ProgramHandle::error
};

// Kept for a child started with LaunchOpen; lives until the process ends.
// Whoever holds it owns the child's exit status (waitpid on pid), except
// with LaunchWait too: that child has been reaped already, and its pid may
// belong to another process by now.
struct ProgramHandle {
  ProgramHandle* next;      // the handle made before this one
  ProgramHandle* previous;  // the handle made after this one
  std::int32_t pid;
  std::FILE* output;  // child's standard output, mode "r"; null without LaunchReadOutput
  std::FILE* input;   // child's standard input, mode "w"; null without LaunchWriteInput
  std::FILE* error;   // child's standard error, mode "r"; null without LaunchReadError
};

// The argument vector has room for entry 0, this many arguments and the null.
constexpr int LaunchMaxArguments = 510;

// ---------------------------------------------------------------------------
// Starting programs
// ---------------------------------------------------------------------------
void LauncherInit();  // once at start-up; a second call does nothing

// 0: nothing started (unusable executable, more than LaunchMaxArguments
// arguments, LaunchWait with a pipe flag, LaunchOpen before LauncherInit, no
// pipe or no process to be had, or an exec that failed: a file the kernel
// cannot run, such as a text without "#!" or a script whose interpreter is
// missing, is never handed to a shell); 1: started without LaunchOpen;
// otherwise the ProgramHandle* of a child started with LaunchOpen. A non-zero
// result means the program is running. The file started is the one
// LaunchFindExecutable gives; entry 0 of its arguments is the text as given.
std::intptr_t LaunchProgram(const std::string& executable);
std::intptr_t LaunchProgram(const std::string& executable, const std::string& parameters,
                            const std::string& workingDirectory);
std::intptr_t LaunchProgram(const std::string& executable, const std::string& parameters,
                            const std::string& workingDirectory, unsigned flags);

// ---------------------------------------------------------------------------
// Locating the executable
// ---------------------------------------------------------------------------
// The path that passed the usability test (stat, not a folder, size > 0,
// execute permission), which is the file LaunchProgram starts: the text
// itself when it holds a '/' and passes, else, for a text that is not
// absolute, the first candidate that passes of a non-empty PATH entry and
// the text, joined by a '/'. Empty when none is usable.
std::string LaunchFindExecutable(const std::string& executable);

// ---------------------------------------------------------------------------
// Splitting the parameter text
// ---------------------------------------------------------------------------
// The arguments that a parameter text splits into, as the program sees them.
std::vector<std::string> LaunchSplitArguments(std::string_view parameters);  // empty for a blank text
std::size_t LaunchCountArguments(std::string_view parameters);  // 0 for a blank text; never more than its size

// Cuts text[0, length) in place by writing NUL terminators, text[length]
// included (so the buffer must hold length + 1 bytes), and stores a pointer to
// each of the first `capacity` arguments. Allocates nothing. Returns how
// many arguments the text holds, which may be more than were stored.
std::size_t LaunchSplitInPlace(char* text, std::size_t length, char** arguments, std::size_t capacity);
