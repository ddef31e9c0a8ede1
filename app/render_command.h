// The renderer's command string, built from the texts and states that the
// render action reads off the window.
//
// Pure: texts in, one text out; no toolkit. Callers: the render action and
// the tests.
#pragma once

#include "app/tables.h"

#include <array>
#include <string>

struct RenderJob {
  std::string input;   // the input field's text
  std::string output;  // the output field's text
  bool allFrames = true;
  std::string start, end;                        // used only when allFrames is false
  std::array<int, RenderOptionCount> options{};  // check-box states, row order
};

// True when the output name has an extension, which the render requires.
bool RenderOutputHasExtension(const std::string& output);
// " -f PNG" and so on for the five known extensions, compared exactly; empty otherwise.
std::string RenderFormatSwitch(const std::string& output);
// A path as it goes into the command: in double quotes when a blank stands
// inside it, so that the renderer gets it as one argument.
std::string RenderQuotedPath(const std::string& path);
// "-r INPUT -o OUTPUT[ -f FMT][ -start S -end E] -aa yes|no ..."
std::string RenderCommand(const RenderJob& job);
