// zanfi-farm's plan: what the renderer's arguments say about the job, how
// a frame range is cut into chunks, the padded names the chunks' files
// carry, and the one merger of numbers into ranges ("3,7-9").
//
// zanfi-farm stands where the renderer stands: Zanfi starts it with the
// renderer's own arguments, and it runs the real renderer once per chunk of
// frames with the same arguments, only the two frame numbers changed.
//
// Pure: texts and numbers in, texts and numbers out; no files, no processes.
// GLib only for its number parser. State: none. Callers: every part of
// zanfi-farm and the tests.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// The renderer's arguments
// ---------------------------------------------------------------------------
constexpr std::size_t FarmNoIndex = static_cast<std::size_t>(-1);

// The arguments as received, and where the values the farm looks at stand.
struct FarmArguments {
  std::vector<std::string> arguments;    // argv[1..], passed on unchanged but for the frames
  std::size_t startValue = FarmNoIndex;  // index of the word after "-start"
  std::size_t endValue = FarmNoIndex;    // index of the word after "-end"
  std::string output;                    // the word after "-o"; empty when there is none
  std::string format;                    // the word after "-f"; empty when there is none
};

// Reads the arguments in pairs, as the renderer does: a switch and the word
// after it, so that a path that happens to read "-start" is never taken for
// the switch. Never fails.
FarmArguments FarmReadArguments(const std::vector<std::string>& arguments);

// A whole number in decimals with an optional sign, nothing else around it,
// within the 32-bit range a renderer counts frames in. false for anything
// else and for an empty text.
bool FarmParseFrame(const std::string& text, long long& frame);

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------
struct FarmChunk {
  long long first = 0;
  long long last = 0;
};

// What is run: either one task with the arguments as they came, or the
// range start..end cut into chunks of `chunk` frames, the last one shorter.
// The chunks are not listed, so that a long range costs no memory.
struct FarmPlan {
  bool split = false;
  long long start = 0;
  long long end = 0;
  long long chunk = 0;  // frames per task, when split
};

std::size_t FarmTaskCount(const FarmPlan& plan);  // 1 when not split
long long FarmFrameCount(const FarmPlan& plan);   // 0 when not split: the renderer alone knows
// Chunk `task` (0-based, below FarmTaskCount) of a split plan.
FarmChunk FarmChunkAt(const FarmPlan& plan, std::size_t task);

// One task, unless the arguments hold a range of whole numbers with
// start <= end and the output is not one single file (-f SWF, or a name
// ending in ".swf" in any case); then
// ceil(frames / chunk) tasks. With maxTasks > 0 the chunks grow until there
// are no more tasks than that. chunk must be at least 1.
FarmPlan FarmMakePlan(const FarmArguments& arguments, long long chunk, long long maxTasks);

// The arguments of one chunk's run: the received ones, the two frame
// numbers replaced.
std::vector<std::string> FarmChunkArguments(const FarmArguments& arguments, const FarmChunk& chunk);
// "12-20", as records and log lines name a chunk; "all" for the one task of
// a plan that is not split.
std::string FarmChunkName(const FarmPlan& plan, std::size_t task);
// The name of a chunk's log in its render's folder, the frames padded with
// zeros so that the names sort as the frames do: "0051-0060.log". A negative
// frame keeps its sign before the digits ("-0010--0001.log"); the one task
// of a plan that is not split logs into "all.log". The frames are written
// as FarmFramesName (render_state.h) writes them for the chunk's record.
std::string FarmLogName(const FarmPlan& plan, std::size_t task);

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------
// A task's frames as file names carry them, so that they sort: "0051-0060",
// each number zero-padded to max(4, the digits of the plan's largest
// absolute frame), a negative one with its '-' before the padding
// ("-0005-0004"); "all" for a plan that is not split.
std::string FarmFramesName(const FarmPlan& plan, std::size_t task);
// "0051-0060.chunk"
std::string FarmChunkRecordName(const FarmPlan& plan, std::size_t task);

// ---------------------------------------------------------------------------
// Ranges
// ---------------------------------------------------------------------------
// Numbers in order, each once, a run of them as its first and last: the
// one merger behind every range zanfi-farm writes ({3, 7, 8, 9} reads
// {3, 3}, {7, 9}).
std::vector<std::pair<long long, long long>> FarmRuns(std::vector<long long> numbers);
// The runs as text: "3,7-9", a run of one alone; empty for none.
std::string FarmRunsText(const std::vector<std::pair<long long, long long>>& runs);

// "51-60,141-150": the tasks' frames, each task once in any order, chunks
// that follow each other merged, a single frame alone ("7"); "all frames"
// for a plan that is not split; empty for no task. Tasks beyond the plan
// are passed over.
std::string FarmMergeRanges(const FarmPlan& plan, const std::vector<std::size_t>& tasks);

// ---------------------------------------------------------------------------
// Words for a shell
// ---------------------------------------------------------------------------
// `text` in POSIX sh's single quotes (g_shell_quote's), for the scripts
// zanfi-farm writes and the commands it tells the user to run.
std::string FarmShellQuoted(const std::string& text);
// The same, but a word a shell reads as it is stays bare ("/l/walk-1").
std::string FarmShellWord(const std::string& text);
