// Program launcher: starts another program as a child process from an
// executable text, one parameter text and a working folder.
//
// State: the list of ProgramHandle records of children started with
// LaunchOpen, guarded by one mutex. Children started with neither LaunchWait
// nor LaunchOpen leave nothing behind and never linger as zombies.
// Callers: the front end's render action.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

enum LaunchFlags : unsigned {
  LaunchWait = 1,
  LaunchOpen = 4,
  LaunchReadOutput = 8,
  LaunchWriteInput = 16,
  LaunchReadError = 32,
};

// Kept for a child started with LaunchOpen; lives until the process ends.
struct ProgramHandle {
  ProgramHandle* next;
  ProgramHandle* previous;
  std::int32_t pid;
  std::FILE* output;  // child's standard output, mode "r"; null without LaunchReadOutput
  std::FILE* input;   // child's standard input, mode "w"; null without LaunchWriteInput
  std::FILE* error;   // child's standard error, mode "r"; null without LaunchReadError
};

// The argument vector has room for entry 0, this many arguments and the null.
constexpr int LaunchMaxArguments = 510;

void LauncherInit();

// 0: nothing started; 1: started without LaunchOpen; otherwise the
// ProgramHandle* of a child started with LaunchOpen.
std::intptr_t LaunchProgram(const std::string& executable);
std::intptr_t LaunchProgram(const std::string& executable, const std::string& parameters,
                            const std::string& workingDirectory);
std::intptr_t LaunchProgram(const std::string& executable, const std::string& parameters,
                            const std::string& workingDirectory, unsigned flags);

// The arguments that a parameter text splits into, as the child sees them.
std::vector<std::string> LaunchSplitArguments(std::string_view parameters);
