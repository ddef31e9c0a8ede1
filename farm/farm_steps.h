// zanfi-farm's steps around the render: the three configuration values that
// say what becomes of the frames. Frames names the files the renderer
// writes, so that a retry can see which frames are whole; Timeout bounds
// one run of a chunk; Then is the command run once every chunk is done
// (an encoder, say), split into words here and never run through a shell.
//
// Pure: texts and numbers in, texts and numbers out; no files, no processes.
// GLib only where it parses (its shell word splitter).
// State: none. Callers: the configuration reader, the engines and the tests.
#pragma once

#include <string>
#include <vector>

#include "farm/farm_core.h"

// ---------------------------------------------------------------------------
// Frames = out/walk_#####.png
// ---------------------------------------------------------------------------
// The pattern cut at its one run of '#': the frame number goes between the
// two texts, zero-padded to `width` digits as printf's %0*lld pads it (a
// negative number's '-' counts in the width: -5 in 4 reads "-005").
struct FarmFramesPattern {
  std::string before;
  int width = 0;  // 0: no pattern set
  std::string after;
};

// false, with a one-line reason, for a text with no '#' or with more than
// one run of them, or a run longer than 18 (no frame number needs more).
bool FarmParseFramesPattern(const std::string& text, FarmFramesPattern& pattern, std::string& error);
// The file frame `frame` is written to. Empty for a pattern not set.
std::string FarmFramePath(const FarmFramesPattern& pattern, long long frame);
// The pattern as a printf format, for {frames}: "out/walk_%05d.png", each
// '%' of the texts doubled. Empty for a pattern not set.
std::string FarmFramesFormat(const FarmFramesPattern& pattern);

// ---------------------------------------------------------------------------
// Timeout = DURATION
// ---------------------------------------------------------------------------
// Seconds ("90"), "M:SS" ("1:30") or "H:MM:SS" ("1:00:00"): ASCII digits and
// colons only, M and H of any length, SS and MM below 60. No Timeout means
// no limit, so zero is refused rather than read as "none". false, with a
// one-line reason, for an empty text, a sign, a fraction, blanks or other
// stray text, a field at 60 or more, zero, or more than 2^31 - 1 seconds.
bool FarmParseTimeout(const std::string& text, long long& seconds, std::string& error);
// "1:05" or "1:00:05" (H:MM:SS from an hour on), as the progress line
// writes times. Negative seconds read as 0.
std::string FarmDurationText(long long seconds);

// ---------------------------------------------------------------------------
// Then = COMMAND
// ---------------------------------------------------------------------------
// Its words may hold these, any number of each, anywhere in a word:
//   {output}  the renderer's -o path without its last extension:
//             "out/walk.png" reads "out/walk", so "{output}.mp4" is
//             "out/walk.mp4"; a name without a '.' after its last '/', or
//             whose only '.' starts it (".walk"), stays whole
//   {first}   the plan's first frame; {last} its last frame. A plan that is
//             not split has no frame numbers of its own (the renderer alone
//             knows them): a Then that holds either is refused at run time.
//   {frames}  the Frames pattern in printf form ("out/walk_%05d.png"), as
//             ffmpeg's -i takes it; Frames must be set.
// Any other {NAME} of small letters is an error that names it; other
// braces ("{}", "{1,2}", a lone '{') are taken as they are.

// Splits the command as a POSIX shell splits words (quotes, backslashes),
// at configuration time. false, with a one-line reason, for an empty or
// all-blank command, an open quote or a trailing backslash, an unknown
// {NAME}, or {frames} when `haveFrames` is false.
bool FarmParseThen(const std::string& text, bool haveFrames, std::vector<std::string>& words, std::string& error);

// "out/walk.png" -> "out/walk", as {output} reads it.
std::string FarmOutputStem(const std::string& output);

// The words with their {NAME}s replaced, to run once the render is done.
// false, with a one-line reason, for {first} or {last} with a plan that is
// not split, or {frames} with no pattern set.
bool FarmThenCommand(const std::vector<std::string>& words, const FarmPlan& plan, const std::string& output,
                     const FarmFramesPattern& frames, std::vector<std::string>& command, std::string& error);
