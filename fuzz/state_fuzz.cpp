// Arbitrary bytes as a render's state file, as a chunk record, and as the
// words the state keeps.
//
// - Neither parser reads outside the text or fails to end; what either
//   takes, written again and read again, gives the same text: the writer
//   and the reader agree on everything the reader lets through.
// - The input cut at its NUL bytes, as arguments, folder and Slurm words,
//   comes back from the state text exact to the byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "farm/render_state.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t from = 0;
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', from)) {
    words.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  words.push_back(text.substr(from));
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;

  FarmState state;
  if (FarmParseState(text, state, error)) {
    const std::string written = FarmStateText(state);
    FarmState again;
    Check(FarmParseState(written, again, error));
    Check(FarmStateText(again) == written);
  }

  const FarmPlan plans[] = {FarmPlan{true, 1, 300, 10}, FarmPlan{}};
  for (const FarmPlan& plan : plans) {
    FarmChunkRecord record;
    if (!FarmParseChunkRecord(text, plan, record, error)) continue;
    Check(record.task < FarmTaskCount(plan));
    const std::string written = FarmChunkRecordText(plan, record);
    FarmChunkRecord again;
    Check(FarmParseChunkRecord(written, plan, again, error));
    Check(FarmChunkRecordText(plan, again) == written);
  }

  // A state always names its renderer: its reader refuses one without.
  FarmState words;
  words.config.renderer = "/opt/studio/bin/renderer";
  words.arguments = Words(text);
  words.workingFolder = words.arguments.front();
  words.sbatchArguments = words.arguments;
  words.submissions.push_back({words.arguments.back(), words.workingFolder});
  FarmState read;
  Check(FarmParseState(FarmStateText(words), read, error));
  Check(read.arguments == words.arguments);
  Check(read.workingFolder == words.workingFolder);
  Check(read.sbatchArguments == words.sbatchArguments);
  Check(read.submissions.size() == 1 && read.submissions[0].job == words.arguments.back() &&
        read.submissions[0].thenJob == words.workingFolder);
  return 0;
}
