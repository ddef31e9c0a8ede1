// Arbitrary bytes as a farm.conf.
//
// - The parser never reads outside the text and always ends; it takes the
//   text or refuses it with a reason of one line, and a refused text leaves
//   the configuration it was handed as it was.
// - What it takes holds what it promises: a Renderer and Logs, numbers in
//   their ranges, a Frames and a Then that their own readers take, Then's
//   words as its reader splits them, Options without empty or padded items.
// - What it takes, kept in a render's state through the one table of keys
//   and read back from the state's text, is the same configuration, so that
//   --status, --wait and a resume see what the render was started with.
// - What it takes, written back as a farm.conf by its own escapes and read
//   again, is the same configuration: the escapes and the blanks dropped
//   around a value are read one way only.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "farm/config.h"
#include "farm/render_state.h"

namespace {

constexpr long long kLargest = 2147483647;  // the parser's numbers are 32-bit

void Check(bool holds) {
  if (!holds) std::abort();
}

bool Same(const FarmConfig& a, const FarmConfig& b) {
  return a.renderer == b.renderer && a.engine == b.engine && a.chunk == b.chunk && a.jobs == b.jobs &&
         a.retries == b.retries && a.logs == b.logs && a.notify == b.notify && a.frames == b.frames &&
         a.timeout == b.timeout && a.then == b.then && a.thenWords == b.thenWords && a.wait == b.wait &&
         a.partition == b.partition && a.time == b.time && a.cpusPerTask == b.cpusPerTask && a.memory == b.memory &&
         a.options == b.options;
}

// Blanks as the parser drops them around a value: GLib's, which are not
// C's (a vertical tab is none).
bool Padded(const std::string& text) {
  return !text.empty() && (g_ascii_isspace(text.front()) || g_ascii_isspace(text.back()));
}

// A value as farm.conf spells it: the backslash and every blank written as
// its escape, so that none of them is dropped at the value's ends; in an
// item of a list, its ';' too.
std::string Spelled(const std::string& value, bool item) {
  std::string text;
  for (const char c : value) {
    switch (c) {
      case '\\':
        text += "\\\\";
        break;
      case ' ':
        text += "\\s";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case ';':
        text += item ? "\\;" : ";";
        break;
      default:
        text += c;
    }
  }
  return text;
}

std::string ConfigText(const FarmConfig& config) {
  std::string text = "[Farm]\n";
  const auto line = [&text](const char* key, const std::string& value) {
    text += std::string(key) + " = " + value + "\n";
  };
  const auto word = [&line](const char* key, const std::string& value) {
    if (!value.empty()) line(key, Spelled(value, false));
  };
  word("Renderer", config.renderer);
  line("Engine", config.engine == FarmEngine::Slurm ? "slurm" : "local");
  line("Chunk", std::to_string(config.chunk));
  if (config.jobs > 0) line("Jobs", std::to_string(config.jobs));
  line("Retries", std::to_string(config.retries));
  word("Logs", config.logs);
  line("Notify", config.notify == FarmNotify::Yes ? "yes" : config.notify == FarmNotify::End ? "end" : "no");
  word("Frames", config.frames);
  if (config.timeout > 0) line("Timeout", std::to_string(config.timeout));
  word("Then", config.then);
  line("Wait", config.wait ? "yes" : "no");
  word("Partition", config.partition);
  word("Time", config.time);
  if (config.cpusPerTask > 0) line("CpusPerTask", std::to_string(config.cpusPerTask));
  word("Memory", config.memory);
  std::string options;
  for (const std::string& option : config.options) options += Spelled(option, true) + ";";
  if (!options.empty()) line("Options", options);
  return text;
}

void CheckTaken(const FarmConfig& config) {
  Check(!config.renderer.empty());
  Check(!config.logs.empty());
  Check(config.chunk >= 1 && config.chunk <= kLargest);
  Check(config.jobs == 0 || (config.jobs >= 1 && config.jobs <= kLargest));
  Check(config.retries >= 0 && config.retries <= kLargest);
  Check(config.cpusPerTask == 0 || (config.cpusPerTask >= 1 && config.cpusPerTask <= kLargest));
  Check(config.timeout >= 0 && config.timeout <= kLargest);
  std::string error;
  FarmFramesPattern pattern;
  Check(config.frames.empty() || FarmParseFramesPattern(config.frames, pattern, error));
  Check(config.then.empty() == config.thenWords.empty());
  std::vector<std::string> words;
  Check(config.then.empty() ||
        (FarmParseThen(config.then, !config.frames.empty(), words, error) && words == config.thenWords));
  for (const std::string& option : config.options) Check(!option.empty() && !Padded(option));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FarmConfig before;
  before.renderer = "untouched";
  before.options = {"--untouched"};
  FarmConfig config = before;
  std::string error;
  if (!FarmParseConfig(text, config, error)) {
    Check(!error.empty() && error.find_first_of("\n\r") == std::string::npos);
    Check(Same(config, before));
    return 0;
  }
  CheckTaken(config);

  FarmState state;
  state.config = config;
  FarmState kept;
  Check(FarmParseState(FarmStateText(state), kept, error));
  Check(Same(kept.config, config));

  FarmConfig again;
  Check(FarmParseConfig(ConfigText(config), again, error));
  Check(Same(again, config));
  return 0;
}
