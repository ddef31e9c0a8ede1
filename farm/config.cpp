// zanfi-farm's configuration. See config.h.
#include "farm/config.h"

#include "desktop/file_replace.h"
#include "desktop/launcher.h"
#include "farm/message.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kGroup = "Farm";

// ----- The keys' checks, one per kind of value

// A whole number from `least` to 2^31 - 1, nothing around it.
bool ReadCount(const char* key, const std::string& value, long long least, long long& number, std::string& error) {
  gint64 read = 0;
  if (!g_ascii_string_to_signed(value.c_str(), 10, least, G_MAXINT32, &read, nullptr)) {
    error = std::string(key) + " must be a whole number of at least " + std::to_string(least) + ", not '" + value + "'";
    return false;
  }
  number = read;
  return true;
}

// One of `words`, by its index; the reason lists them.
bool ReadChoice(const std::string& value, const std::vector<const char*>& words, std::size_t& index,
                const std::string& refusal, std::string& error) {
  for (index = 0; index < words.size(); ++index)
    if (value == words[index]) return true;
  error = refusal;
  return false;
}

const std::vector<const char*> kEngineWords = {"local", "slurm"};
const std::vector<const char*> kNotifyWords = {"yes", "end", "no"};
const std::vector<const char*> kWaitWords = {"no", "yes"};

bool ReadEngine(const std::string& value, FarmConfig& config, std::string& error) {
  std::size_t index = 0;
  if (!ReadChoice(value, kEngineWords, index, "unknown Engine '" + value + "' (local or slurm)", error)) return false;
  config.engine = static_cast<FarmEngine>(index);
  return true;
}

bool ReadNotify(const std::string& value, FarmConfig& config, std::string& error) {
  std::size_t index = 0;
  if (!ReadChoice(value, kNotifyWords, index, "Notify must be yes, end or no, not '" + value + "'", error))
    return false;
  config.notify = static_cast<FarmNotify>(index);
  return true;
}

bool ReadWait(const std::string& value, FarmConfig& config, std::string& error) {
  std::size_t index = 0;
  if (!ReadChoice(value, kWaitWords, index, "Wait must be yes or no, not '" + value + "'", error)) return false;
  config.wait = index == 1;
  return true;
}

bool ReadRenderer(const std::string& value, FarmConfig& config, std::string& error) {
  if (value.empty()) {
    error = "no Renderer";
    return false;
  }
  config.renderer = value;
  return true;
}

bool ReadLogs(const std::string& value, FarmConfig& config, std::string& error) {
  if (value.empty()) {
    error = "Logs is empty";
    return false;
  }
  config.logs = value;
  return true;
}

bool ReadFrames(const std::string& value, FarmConfig& config, std::string& error) {
  FarmFramesPattern pattern;
  if (!value.empty() && !FarmParseFramesPattern(value, pattern, error)) return false;
  config.frames = value;
  return true;
}

// Empty is none; anything else is a duration that FarmParseTimeout takes.
bool ReadTimeout(const std::string& value, FarmConfig& config, std::string& error) {
  long long seconds = 0;
  if (!value.empty() && !FarmParseTimeout(value, seconds, error)) return false;
  config.timeout = seconds;
  return true;
}

// Frames is read first: {frames} needs one.
bool ReadThen(const std::string& value, FarmConfig& config, std::string& error) {
  std::vector<std::string> words;
  if (!value.empty() && !FarmParseThen(value, !config.frames.empty(), words, error)) return false;
  config.then = value;
  config.thenWords = words;
  return true;
}

// Niceness as nice(1) adds it: the kernel's range stops at 19.
bool ReadNice(const std::string& value, FarmConfig& config, std::string& error) {
  gint64 read = 0;
  if (!g_ascii_string_to_signed(value.c_str(), 10, 0, 19, &read, nullptr)) {
    error = "Nice must be a whole number from 0 to 19, not '" + value + "'";
    return false;
  }
  config.nice = read;
  return true;
}

bool ReadOption(const std::string& value, FarmConfig& config, std::string&) {
  config.options.push_back(value);
  return true;
}

// A count key: its member and its least value.
#define FARM_COUNT(NAME, MEMBER, LEAST)                                  \
  [](const std::string& value, FarmConfig& config, std::string& error) { \
    return ReadCount(NAME, value, LEAST, config.MEMBER, error);          \
  }
#define FARM_TEXT(MEMBER)                                          \
  [](const std::string& value, FarmConfig& config, std::string&) { \
    config.MEMBER = value;                                         \
    return true;                                                   \
  }

const std::vector<FarmKey> kKeys = {
    {"Renderer", "",
     "the renderer to run for each chunk: an absolute path, or a name looked for in PATH's absolute "
     "entries",
     true, false, false, true, false, ReadRenderer, [](const FarmConfig& c) { return c.renderer; }},
    {"Engine", "local", "local (every core here) or slurm (a job array)", false, false, true, true, false, ReadEngine,
     [](const FarmConfig& c) { return std::string(FarmEngineName(c.engine)); }},
    {"Notify", "yes", "yes (a notice kept up to date), end (the end notice alone) or no", false, false, false, true,
     false, ReadNotify, [](const FarmConfig& c) { return std::string(FarmNotifyName(c.notify)); }},
    {"Wait", "no", "with Engine = slurm, yes follows the render until it ends, as --wait does", false, false, false,
     false, false, ReadWait, [](const FarmConfig& c) { return std::string(c.wait ? "yes" : "no"); }},
    {"Frames", "",
     "where the renderer writes each frame, relative to the working folder; the one run of # is the "
     "zero-padded frame number",
     false, false, false, true, false, ReadFrames, [](const FarmConfig& c) { return c.frames; }},
    {"Timeout", "", "one run's longest time: seconds, M:SS or H:MM:SS", false, false, false, true, true, ReadTimeout,
     [](const FarmConfig& c) { return std::to_string(c.timeout); }},
    {"Then", "",
     "a command run once every chunk is done, split into words as a shell would, with {output}, "
     "{first}, {last} and {frames}",
     false, false, false, true, false, ReadThen, [](const FarmConfig& c) { return c.then; }},
    {"Chunk", "10", "frames per chunk", false, false, false, true, false, FARM_COUNT("Chunk", chunk, 1),
     [](const FarmConfig& c) { return std::to_string(c.chunk); }},
    {"Jobs", "", "chunks at once: on the local engine every CPU by default, on Slurm no throttle", false, false, false,
     true, true, FARM_COUNT("Jobs", jobs, 1), [](const FarmConfig& c) { return std::to_string(c.jobs); }},
    {"Nice", "10",
     "how much lower the local renderers' CPU priority is than zanfi-farm's, from 0 (the same) to 19, so that the "
     "desktop stays responsive while every core renders",
     false, false, false, false, false, ReadNice, [](const FarmConfig& c) { return std::to_string(c.nice); }},
    {"Retries", "1", "runs again after a failure", false, false, false, true, false, FARM_COUNT("Retries", retries, 0),
     [](const FarmConfig& c) { return std::to_string(c.retries); }},
    {"CpusPerTask", "", "Slurm's --cpus-per-task", false, false, false, true, true,
     FARM_COUNT("CpusPerTask", cpusPerTask, 1), [](const FarmConfig& c) { return std::to_string(c.cpusPerTask); }},
    {"Logs", "zanfi-farm-logs", "the folder in which each render makes its own folder", false, false, false, true,
     false, ReadLogs, [](const FarmConfig& c) { return c.logs; }},
    {"Partition", "", "Slurm's --partition", false, false, false, true, false, FARM_TEXT(partition),
     [](const FarmConfig& c) { return c.partition; }},
    {"Time", "", "Slurm's --time", false, false, false, true, false, FARM_TEXT(time),
     [](const FarmConfig& c) { return c.time; }},
    {"Memory", "", "Slurm's --mem", false, false, false, true, false, FARM_TEXT(memory),
     [](const FarmConfig& c) { return c.memory; }},
    {"Options", "", "further sbatch arguments, ;-separated", false, true, false, true, false, ReadOption,
     [](const FarmConfig&) { return std::string(); }},
};

#undef FARM_COUNT
#undef FARM_TEXT

// The settings file's comments start with ';', which GKeyFile does not
// take: such lines become '#' comments, in place, before it parses.
std::string WithKeyFileComments(const std::string& text) {
  std::string copy = text;
  bool lineStart = true;
  for (char& c : copy) {
    if (c == '\n' || c == '\r') {
      lineStart = true;
    } else if (lineStart && (c == ' ' || c == '\t')) {
      // blanks before the first character keep the line's start
    } else {
      if (lineStart && c == ';') c = '#';
      lineStart = false;
    }
  }
  return copy;
}

// GKeyFile's escapes, read the same way in every value. GLib reads them
// only in g_key_file_get_string, which refuses a value that is not UTF-8
// (a path as the disk has it): so the raw value is read here, byte for
// byte, one rule for all. With `items`, an unescaped ';' ends an item. An
// escape GKeyFile would refuse is refused: false, `found` as far as read.
bool Unescaped(const std::string& raw, bool items, std::vector<std::string>& found) {
  found.assign(1, std::string());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (items && c == ';') {
      found.emplace_back();
      continue;
    }
    if (c != '\\') {
      found.back() += c;
      continue;
    }
    if (i + 1 == raw.size()) return false;
    const char next = raw[++i];
    switch (next) {
      case 's':
        found.back() += ' ';
        break;
      case 't':
        found.back() += '\t';
        break;
      case 'n':
        found.back() += '\n';
        break;
      case 'r':
        found.back() += '\r';
        break;
      case '\\':
        found.back() += '\\';
        break;
      case ';':
        if (!items) return false;
        found.back() += ';';
        break;
      default:
        return false;
    }
  }
  if (items && found.back().empty()) found.pop_back();
  return true;
}

// The raw value of a key of [Farm], blanks around it dropped. true, with
// `value` as it was, when the key is missing; any fault of the file's is an
// error that names the key, never a silent default.
bool ReadRaw(GKeyFile* file, const char* key, std::string& value, std::string& error, bool& found) {
  found = false;
  GError* failure = nullptr;
  gchar* text = g_key_file_get_value(file, "Farm", key, &failure);
  if (failure != nullptr) {
    g_free(text);
    const bool missing = g_error_matches(failure, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND);
    if (!missing) error = std::string(key) + ": " + failure->message;
    g_error_free(failure);
    return missing;
  }
  value = g_strstrip(text);
  g_free(text);
  found = true;
  return true;
}

// A reason is one line of standard error, also where it quotes a value
// (or GLib quotes a text) that holds a line end: written \n or \r in the
// file, it is shown as it was written.
std::string OneLine(const std::string& text) {
  std::string line;
  for (const char c : text) line += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------
// The table of keys
// ---------------------------------------------------------------------------
const std::vector<FarmKey>& FarmConfigKeys() { return kKeys; }

const std::vector<std::string>& FarmKeyItems(const FarmConfig& config) { return config.options; }

const char* FarmEngineName(FarmEngine engine) { return kEngineWords[static_cast<std::size_t>(engine)]; }

const char* FarmNotifyName(FarmNotify notify) { return kNotifyWords[static_cast<std::size_t>(notify)]; }

FarmConfig FarmConfigDefaults() {
  FarmConfig config;
  std::string error;
  for (const FarmKey& key : kKeys)
    if (*key.fallback != '\0') key.read(key.fallback, config, error);
  return config;
}

FarmConfig FarmConfigResumed(const FarmConfig& now, const FarmConfig& kept) {
  FarmConfig merged = now;
  std::string error;
  for (const FarmKey& key : kKeys) {
    if (!key.resumeKeeps || key.list) continue;
    key.read(key.write(kept), merged, error);
  }
  return merged;
}

// ---------------------------------------------------------------------------
// The configuration file
// ---------------------------------------------------------------------------
namespace {

// One key of the file into `config`, by the one rule: its raw value,
// blanks dropped, escapes read, then the key's own check.
bool ReadKey(GKeyFile* file, const FarmKey& key, FarmConfig& config, std::string& error) {
  std::string raw;
  bool found = false;
  if (!ReadRaw(file, key.name, raw, error, found)) return false;
  if (!found) {
    if (key.required) error = std::string("no ") + key.name;
    return !key.required;
  }
  std::vector<std::string> items;
  if (!Unescaped(raw, key.list, items)) {
    error = std::string(key.name) + ": an escape that is not \\\\, " + (key.list ? "\\;, " : "") +
            "\\s, \\t, \\n or \\r in '" + raw + "'";
    return false;
  }
  if (!key.list) return key.read(items.front(), config, error);
  for (const std::string& item : items) {
    // An item of blanks alone ("a;;b", a ';' at the end) is none.
    gchar* stripped = g_strstrip(g_strdup(item.c_str()));
    const bool ok = *stripped == '\0' || key.read(stripped, config, error);
    g_free(stripped);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool FarmParseConfig(const std::string& text, FarmConfig& config, std::string& error) {
  // Editors elsewhere start a UTF-8 file with a byte-order mark, which
  // GKeyFile reads as part of the first line; the settings file takes it.
  constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
  const bool marked = text.rfind(kByteOrderMark, 0) == 0;
  const std::string keyFileText = WithKeyFileComments(marked ? text.substr(3) : text);
  GKeyFile* file = g_key_file_new();
  GError* failure = nullptr;
  bool ok = g_key_file_load_from_data(file, keyFileText.data(), keyFileText.size(), G_KEY_FILE_NONE, &failure);
  if (!ok) {
    error = failure->message;
    g_error_free(failure);
  } else if (!g_key_file_has_group(file, kGroup)) {
    ok = false;
    error = "no [Farm] group";
  }
  FarmConfig read = FarmConfigDefaults();
  for (const FarmKey& key : kKeys) ok = ok && ReadKey(file, key, read, error);
  g_key_file_free(file);
  if (ok) config = read;
  if (!ok) error = OneLine(error);
  return ok;
}

std::vector<std::string> FarmConfigPlaces(const char* configVariable, const std::string& workingFolder,
                                          const std::string& userConfigFolder) {
  std::vector<std::string> places;
  if (configVariable != nullptr && *configVariable != '\0') places.emplace_back(configVariable);
  if (!workingFolder.empty()) places.push_back(workingFolder + "/ZanfiFarm.conf");
  if (!userConfigFolder.empty()) places.push_back(userConfigFolder + "/zanfi/farm.conf");
  return places;
}

bool FarmConfigTrusted(uid_t owner, mode_t mode, uid_t user) {
  return (owner == user || owner == 0) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

// ---------------------------------------------------------------------------
// The renderer, and any program a key names
// ---------------------------------------------------------------------------
std::vector<std::string> FarmRendererCandidates(const std::string& renderer, const char* pathVariable,
                                                const std::string& workingFolder) {
  std::vector<std::string> candidates;
  if (renderer.empty()) return candidates;
  if (renderer.find('/') != std::string::npos) {
    candidates.push_back(renderer[0] == '/' ? renderer : workingFolder + "/" + renderer);
    return candidates;
  }
  gchar** entries = g_strsplit(pathVariable != nullptr ? pathVariable : "", ":", -1);
  for (gchar** entry = entries; *entry != nullptr; ++entry) {
    if ((*entry)[0] != '/') continue;
    std::string candidate = *entry;
    if (candidate.back() != '/') candidate += '/';
    candidates.push_back(candidate + renderer);
  }
  g_strfreev(entries);
  return candidates;
}

std::string FarmFindRenderer(const std::string& renderer, const std::string& workingFolder) {
  // Every candidate is absolute, so the launcher's own search never runs.
  for (const std::string& candidate : FarmRendererCandidates(renderer, std::getenv("PATH"), workingFolder)) {
    std::string found = LaunchFindExecutable(candidate);
    if (!found.empty()) return found;
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// Frames, Timeout and Then
// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// Internal helpers
// ---------------------------------------------------------------------------
namespace {

// Wider than any 64-bit frame number needs, narrower than printf minds.
constexpr int kWidestFrames = 18;
// The largest timeout: what a 32-bit time_t still counts.
constexpr long long kLongestTimeout = G_MAXINT32;
constexpr long long kMinute = 60;
constexpr long long kHour = 60 * kMinute;

std::string Doubled(const std::string& text) {
  std::string doubled;
  for (const char c : text) doubled += c == '%' ? std::string("%%") : std::string(1, c);
  return doubled;
}

// One field of a duration: ASCII digits only, which GLib's unsigned parser
// holds to (no sign, no blank), with its overflow check.
bool Field(const std::string& text, long long& value) {
  guint64 number = 0;
  if (!g_ascii_string_to_unsigned(text.c_str(), 10, 0, kLongestTimeout, &number, nullptr)) return false;
  value = static_cast<long long>(number);
  return true;
}

// The name of a "{name}" that starts at `open`, or empty when the brace
// starts no name (no closing brace, or anything but small letters inside).
std::string NameAt(const std::string& word, std::size_t open) {
  std::size_t end = open + 1;
  while (end < word.size() && word[end] >= 'a' && word[end] <= 'z') ++end;
  if (end == open + 1 || end >= word.size() || word[end] != '}') return std::string();
  return word.substr(open + 1, end - open - 1);
}

bool Known(const std::string& name) {
  return name == "output" || name == "first" || name == "last" || name == "frames";
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------
bool FarmParseFramesPattern(const std::string& text, FarmFramesPattern& pattern, std::string& error) {
  const std::size_t first = text.find('#');
  if (first == std::string::npos) {
    error = "Frames needs one run of '#' for the frame number, as in out/walk_#####.png";
    return false;
  }
  std::size_t end = text.find_first_not_of('#', first);
  if (end == std::string::npos) end = text.size();
  if (text.find('#', end) != std::string::npos) {
    error = "Frames has more than one run of '#': '" + text + "'";
    return false;
  }
  if (end - first > static_cast<std::size_t>(kWidestFrames)) {
    error = "Frames has more than " + std::to_string(kWidestFrames) + " '#'";
    return false;
  }
  pattern.before = text.substr(0, first);
  pattern.width = static_cast<int>(end - first);
  pattern.after = text.substr(end);
  return true;
}

std::string FarmFramePath(const FarmFramesPattern& pattern, long long frame) {
  if (pattern.width == 0) return std::string();
  char number[32];
  std::snprintf(number, sizeof number, "%0*lld", pattern.width, frame);
  return pattern.before + number + pattern.after;
}

std::string FarmFramesFormat(const FarmFramesPattern& pattern) {
  if (pattern.width == 0) return std::string();
  return Doubled(pattern.before) + "%0" + std::to_string(pattern.width) + "d" + Doubled(pattern.after);
}

// ---------------------------------------------------------------------------
// Timeout
// ---------------------------------------------------------------------------
bool FarmParseTimeout(const std::string& text, long long& seconds, std::string& error) {
  const std::string why = "Timeout must be seconds, M:SS or H:MM:SS, not '" + text + "'";
  gchar** fields = g_strsplit(text.c_str(), ":", -1);
  const guint count = g_strv_length(fields);
  long long values[3] = {0, 0, 0};
  bool ok = count >= 1 && count <= 3 && text.find('\0') == std::string::npos;
  for (guint i = 0; ok && i < count; ++i) ok = Field(fields[i], values[i]);
  // Two digits below 60 are the fields after the first; the first counts
  // freely.
  for (guint i = 1; ok && i < count; ++i) ok = std::strlen(fields[i]) == 2 && values[i] < kMinute;
  g_strfreev(fields);
  if (!ok) {
    error = why;
    return false;
  }
  long long total = 0;
  if (count == 1) total = values[0];
  if (count == 2) total = values[0] * kMinute + values[1];
  if (count == 3) total = values[0] * kHour + values[1] * kMinute + values[2];
  // Each field is at most 2^31, so the sum stays well inside long long.
  if (total == 0) {
    error = "Timeout must be more than 0 (leave it out for no limit)";
    return false;
  }
  if (total > kLongestTimeout) {
    error = "Timeout is longer than " + std::to_string(kLongestTimeout) + " seconds: '" + text + "'";
    return false;
  }
  seconds = total;
  return true;
}

std::string FarmDurationText(long long seconds) {
  if (seconds < 0) seconds = 0;
  char text[48];
  if (seconds < kHour) {
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / kMinute, seconds % kMinute);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / kHour, seconds % kHour / kMinute,
                  seconds % kMinute);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Then
// ---------------------------------------------------------------------------
bool FarmParseThen(const std::string& text, bool haveFrames, std::vector<std::string>& words, std::string& error) {
  if (text.find('\0') != std::string::npos) {
    error = "Then holds a NUL byte";
    return false;
  }
  gint count = 0;
  gchar** argv = nullptr;
  GError* failure = nullptr;
  if (!g_shell_parse_argv(text.c_str(), &count, &argv, &failure)) {
    const bool empty = g_error_matches(failure, G_SHELL_ERROR, G_SHELL_ERROR_EMPTY_STRING);
    error = empty ? std::string("Then is empty") : std::string("Then: ") + failure->message;
    g_error_free(failure);
    return false;
  }
  std::vector<std::string> read(argv, argv + count);
  g_strfreev(argv);
  for (const std::string& word : read) {
    for (std::size_t at = word.find('{'); at != std::string::npos; at = word.find('{', at + 1)) {
      const std::string name = NameAt(word, at);
      if (name.empty()) continue;
      if (!Known(name)) {
        error = "Then: unknown {" + name + "} (known: {output}, {first}, {last}, {frames})";
        return false;
      }
      if (name == "frames" && !haveFrames) {
        error = "Then: {frames} needs a Frames pattern";
        return false;
      }
    }
  }
  words = read;
  return true;
}

std::string FarmOutputStem(const std::string& output) {
  const std::size_t slash = output.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = output.rfind('.');
  if (dot == std::string::npos || dot <= name) return output;
  return output.substr(0, dot);
}

bool FarmThenCommand(const std::vector<std::string>& words, const FarmPlan& plan, const std::string& output,
                     const FarmFramesPattern& frames, std::vector<std::string>& command, std::string& error) {
  std::vector<std::string> made;
  for (const std::string& word : words) {
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = word.find('{'); at != std::string::npos; at = word.find('{', at + 1)) {
      const std::string name = NameAt(word, at);
      if (!Known(name)) continue;
      std::string value;
      if (name == "output") {
        value = FarmOutputStem(output);
      } else if (name == "frames") {
        if (frames.width == 0) {
          error = "Then: {frames} needs a Frames pattern";
          return false;
        }
        value = FarmFramesFormat(frames);
      } else if (!plan.split) {
        error = "Then: {" + name + "} needs a frame range, and this render has none";
        return false;
      } else {
        value = std::to_string(name == "first" ? plan.start : plan.end);
      }
      result += word.substr(from, at - from) + value;
      from = at + name.size() + 2;
      at = from - 1;
    }
    made.push_back(result + word.substr(from));
  }
  command = made;
  return true;
}

// ---------------------------------------------------------------------------
// Finding and reading the file
// ---------------------------------------------------------------------------
namespace {

// A configuration is a few lines; anything larger is not one.
constexpr off_t kLargestFile = 1 << 20;

enum class Found { Nothing, PassedOver, Read };

// Opens and judges the one file, and reads it whole from the descriptor
// that was judged, so that nothing can be swapped in between.
Found ReadPlace(const std::string& path, std::string& text, std::string& why) {
  struct stat name {};
  if (lstat(path.c_str(), &name) != 0) {
    why = std::strerror(errno);
    return errno == ENOENT ? Found::Nothing : Found::PassedOver;
  }
  // Opened as the settings file is: a link on the way is followed only when
  // it can be trusted, and a FIFO or a device is refused without waiting.
  const int fd = FileOpen(path.c_str(), O_RDONLY);
  if (fd < 0) {
    why = "it is not a regular file, or a link on the way to it is not to be trusted";
    return Found::PassedOver;
  }
  struct stat status {};
  Found found = Found::Read;
  if (fstat(fd, &status) != 0) {
    why = std::strerror(errno);
    found = Found::PassedOver;
  } else if (!S_ISREG(status.st_mode)) {
    why = "it is not a regular file";
    found = Found::PassedOver;
  } else if (!FarmConfigTrusted(status.st_uid, status.st_mode, geteuid())) {
    why = "it belongs to another user, or others may write to it";
    found = Found::PassedOver;
  } else if (status.st_size > kLargestFile) {
    why = "it is too large for a configuration";
    found = Found::PassedOver;
  }
  char buffer[4096];
  while (found == Found::Read) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      found = Found::PassedOver;
    }
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<off_t>(text.size()) > kLargestFile) {
      why = "it is too large for a configuration";
      found = Found::PassedOver;
    }
  }
  close(fd);
  return found;
}

}  // namespace

bool FarmLoadConfig(const std::vector<std::string>& places, bool firstIsNamed, FarmConfig& config, std::string& path,
                    std::string& error) {
  // A file passed over is said once: beside the one used in its stead, or,
  // with none, as the reason there is no configuration.
  std::vector<std::string> passedOver;
  for (std::size_t i = 0; i < places.size(); ++i) {
    std::string text;
    std::string why;
    const Found found = ReadPlace(places[i], text, why);
    if (found != Found::Read && i == 0 && firstIsNamed) {
      // The user named this file: another one in its stead would surprise.
      error = "zanfi-farm: ZANFI_FARM_CONFIG names " + places[i] + ", which cannot be used: " + why;
      return false;
    }
    if (found == Found::PassedOver) passedOver.push_back("passing over " + places[i] + ": " + why);
    if (found != Found::Read) continue;
    std::string reason;
    if (!FarmParseConfig(text, config, reason)) {
      error = "zanfi-farm: " + reason + " in " + places[i];
      return false;
    }
    for (const std::string& line : passedOver) FarmSay(line);
    path = places[i];
    return true;
  }
  std::string looked;
  for (const std::string& place : places) looked += (looked.empty() ? "" : ", ") + place;
  error = "zanfi-farm: no configuration (looked for " + looked + ")";
  for (const std::string& line : passedOver) error += "; " + line;
  return false;
}
