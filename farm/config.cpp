// zanfi-farm's configuration. See config.h.
#include "farm/config.h"

#include "farm/farm_steps.h"

#include <glib.h>
#include <sys/stat.h>

namespace {

constexpr const char* kGroup = "Farm";

std::string Number(long long value) { return std::to_string(value); }

// ----- The keys' checks, one per kind of value

// A whole number from `least` to 2^31 - 1, nothing around it.
bool ReadCount(const char* key, const std::string& value, long long least, long long& number, std::string& error) {
  gint64 read = 0;
  if (!g_ascii_string_to_signed(value.c_str(), 10, least, G_MAXINT32, &read, nullptr)) {
    error = std::string(key) + " must be a whole number of at least " + Number(least) + ", not '" + value + "'";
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
     [](const FarmConfig& c) { return Number(c.timeout); }},
    {"Then", "",
     "a command run once every chunk is done, split into words as a shell would, with {output}, "
     "{first}, {last} and {frames}",
     false, false, false, true, false, ReadThen, [](const FarmConfig& c) { return c.then; }},
    {"Chunk", "10", "frames per chunk", false, false, false, true, false, FARM_COUNT("Chunk", chunk, 1),
     [](const FarmConfig& c) { return Number(c.chunk); }},
    {"Jobs", "", "chunks at once: on the local engine every CPU by default, on Slurm no throttle", false, false, false,
     true, true, FARM_COUNT("Jobs", jobs, 1), [](const FarmConfig& c) { return Number(c.jobs); }},
    {"Retries", "1", "runs again after a failure", false, false, false, true, false, FARM_COUNT("Retries", retries, 0),
     [](const FarmConfig& c) { return Number(c.retries); }},
    {"CpusPerTask", "", "Slurm's --cpus-per-task", false, false, false, true, true,
     FARM_COUNT("CpusPerTask", cpusPerTask, 1), [](const FarmConfig& c) { return Number(c.cpusPerTask); }},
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
