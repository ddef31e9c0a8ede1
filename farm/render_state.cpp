// zanfi-farm's render state. See render_state.h.
#include "farm/render_state.h"

#include "farm/config.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

// ---------------------------------------------------------------------------
// Internal helpers
// ---------------------------------------------------------------------------
namespace {

// FarmParseState takes this version and no other. While it is 1, the lowest number that ReadNumber
// lets through there, any other version is a higher one, which is why the message can say "newer".
constexpr int kStateVersion = 1;
constexpr const char* kBase64 = "base64:";
constexpr int kHighestSignal = 64;
constexpr int kHighestStatus = 255;

// ----- Words as the key file holds them

// GKeyFile reads text only as UTF-8, and trims what isspace() calls a
// blank from a value's start, which its escapes do not all cover (a form
// feed, a vertical tab): a word with a control character goes in base64.
bool Plain(const std::string& word) {
  // A word that itself begins with the mark must be encoded too, or Decoded would take it for
  // base64: "base64:abc" is stored as "base64:YmFzZTY0OmFiYw==" and comes back whole.
  if (g_str_has_prefix(word.c_str(), kBase64)) return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and every word
  // with an accent in UTF-8 would count as holding a control character.
  for (const char c : word)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // GLib's check also refuses a NUL byte within the given length.
  return g_utf8_validate(word.data(), static_cast<gssize>(word.size()), nullptr) != FALSE;
}

std::string Encoded(const std::string& word) {
  if (Plain(word)) return word;
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(word.data()), word.size());
  std::string encoded = std::string(kBase64) + base64;
  g_free(base64);
  return encoded;
}

// GLib's decoder passes over bytes outside base64's alphabet without a
// word: a text that does not encode back to itself is damaged.
bool Decoded(const std::string& stored, std::string& word) {
  if (!g_str_has_prefix(stored.c_str(), kBase64)) {
    word = stored;
    return true;
  }
  const std::string base64 = stored.substr(std::string(kBase64).size());
  // Encoded never writes the mark with nothing after it, since an empty word is plain and is
  // stored as it is. The mark alone is therefore damage.
  if (base64.empty()) return false;
  gsize size = 0;
  guchar* bytes = g_base64_decode(base64.c_str(), &size);
  std::string decoded(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  gchar* again = g_base64_encode(reinterpret_cast<const guchar*>(decoded.data()), decoded.size());
  const bool same = base64 == again;
  g_free(again);
  // `word` is set only once the text has come back the same, so a caller's value is untouched by a
  // damaged one.
  if (same) word = decoded;
  return same;
}

// ----- Reading a key file: each helper names the key it could not read.

// A GLib error as the reason, or `key` and the reason when GLib's message
// does not say which key (its number and list messages do not).
bool Failed(GError* failure, const char* group, const char* key, std::string& error) {
  // True means there was an error, which is now told in `error` and freed: callers must not touch
  // `failure` afterwards, only free their own text and return.
  if (failure == nullptr) return false;
  error = std::string("[") + group + "] " + key + ": " + failure->message;
  g_error_free(failure);
  return true;
}

// Two layers come off in turn: GLib undoes the key file's own escapes, then Decoded undoes the
// base64. SetWord puts them on in the opposite order.
bool ReadWord(GKeyFile* file, const char* group, const char* key, std::string& value, std::string& error) {
  GError* failure = nullptr;
  gchar* text = g_key_file_get_string(file, group, key, &failure);
  if (Failed(failure, group, key, error)) {
    g_free(text);
    return false;
  }
  const std::string stored = text;
  g_free(text);
  if (!Decoded(stored, value)) {
    error = std::string("[") + group + "] " + key + ": damaged base64";
    return false;
  }
  return true;
}

bool ReadWords(GKeyFile* file, const char* group, const char* key, std::vector<std::string>& words,
               std::string& error) {
  GError* failure = nullptr;
  gsize count = 0;
  gchar** list = g_key_file_get_string_list(file, group, key, &count, &failure);
  if (Failed(failure, group, key, error)) {
    g_strfreev(list);
    return false;
  }
  // The words gather in a list of their own and are handed over at the end, so that one damaged
  // word leaves the caller's list as it was. The loop stops at the first such word.
  std::vector<std::string> read;
  bool ok = true;
  for (gsize i = 0; ok && i < count; ++i) {
    std::string word;
    ok = Decoded(list[i], word);
    read.push_back(word);
  }
  g_strfreev(list);
  if (!ok) {
    error = std::string("[") + group + "] " + key + ": damaged base64";
    return false;
  }
  words = read;
  return true;
}

// A whole number from least to most, nothing around it. The value is taken
// raw: a number needs no unescaping, and a stray escape makes it no number.
bool ReadNumber(GKeyFile* file, const char* group, const char* key, long long least, long long most, long long& value,
                std::string& error) {
  GError* failure = nullptr;
  gchar* text = g_key_file_get_value(file, group, key, &failure);
  if (Failed(failure, group, key, error)) {
    g_free(text);
    return false;
  }
  // GLib writes through a gint64 pointer, which on many platforms is a long and not a long long,
  // hence the variable between. `value` changes only when the number is within its bounds.
  gint64 number = 0;
  const bool ok = g_ascii_string_to_signed(text, 10, least, most, &number, nullptr);
  if (ok) {
    value = number;
  } else {
    error = std::string("[") + group + "] " + key + ": not a whole number from " + std::to_string(least) + " to " +
            std::to_string(most) + ": '" + text + "'";
  }
  g_free(text);
  return ok;
}

bool ReadBoolean(GKeyFile* file, const char* group, const char* key, bool& value, std::string& error) {
  GError* failure = nullptr;
  // FALSE is both a key that says false and a key that could not be read; only the error tells
  // them apart, so it is looked at before `value` is set.
  const gboolean read = g_key_file_get_boolean(file, group, key, &failure);
  if (Failed(failure, group, key, error)) return false;
  value = read != FALSE;
  return true;
}

// [State] Started, which a state of the first zanfi-farms lacks: 0 then.
bool ReadStarted(GKeyFile* file, timespec& started, std::string& error) {
  started = timespec{};
  if (!g_key_file_has_key(file, "State", "Started", nullptr)) return true;
  gchar* text = g_key_file_get_value(file, "State", "Started", nullptr);
  const std::string value = text != nullptr ? text : "";
  g_free(text);
  const std::size_t dot = value.find('.');
  guint64 seconds = 0;
  guint64 nanos = 0;
  // The part after the dot is a count of nanoseconds, not a decimal fraction, so all nine digits
  // must be there: "5.000000007" is 5 s and 7 ns, while "5.7" is refused rather than read as 7 ns.
  // The unsigned reader also refuses a sign in either part.
  const bool ok = dot != std::string::npos && value.size() - dot - 1 == 9 &&
                  g_ascii_string_to_unsigned(value.substr(0, dot).c_str(), 10, 0, G_MAXINT64, &seconds, nullptr) &&
                  g_ascii_string_to_unsigned(value.substr(dot + 1).c_str(), 10, 0, 999999999, &nanos, nullptr);
  if (!ok) {
    error = "[State] Started: not seconds and nanoseconds: '" + value + "'";
    return false;
  }
  started.tv_sec = static_cast<time_t>(seconds);
  started.tv_nsec = static_cast<long>(nanos);
  return true;
}

// One key of [Farm] through the table's check. A key that a state of the
// first format lacks keeps its default there, and a count the state keeps
// as 0 for "not set" stays 0.
bool ReadFarmKey(GKeyFile* file, const FarmKey& key, FarmConfig& config, std::string& error) {
  if (!key.inFirstState && !g_key_file_has_key(file, "Farm", key.name, nullptr)) return true;
  // One empty word stands ready for ReadWord to fill through front(). ReadWords replaces the whole
  // vector and may leave it empty, which is why the next test asks before it looks at front().
  std::vector<std::string> values(1);
  const bool read = key.list ? ReadWords(file, "Farm", key.name, values, error)
                             : ReadWord(file, "Farm", key.name, values.front(), error);
  if (!read) return false;
  if (key.zeroIsNone && !values.empty() && values.front() == "0") return true;
  std::string reason;
  for (const std::string& value : values) {
    // A list's items go through the key's check one by one, in their order in the file, and the
    // first one refused ends the reading with its reason. An empty list calls no check, so the
    // default stays.
    if (key.read(value, config, reason)) continue;
    error = "[Farm] " + reason;
    return false;
  }
  return true;
}

// The caller owns the key file returned and frees it with g_key_file_free. On nullptr there is
// nothing to free and `error` holds GLib's reason.
GKeyFile* Loaded(const std::string& text, std::string& error) {
  GKeyFile* file = g_key_file_new();
  GError* failure = nullptr;
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &failure)) {
    error = failure->message;
    g_error_free(failure);
    g_key_file_free(file);
    return nullptr;
  }
  return file;
}

// The text is copied by its size and GLib's buffer freed here; the key file itself stays the
// caller's to free.
std::string Written(GKeyFile* file) {
  gsize size = 0;
  gchar* data = g_key_file_to_data(file, &size, nullptr);
  std::string text(data, size);
  g_free(data);
  return text;
}

void SetWords(GKeyFile* file, const char* group, const char* key, const std::vector<std::string>& words) {
  std::vector<std::string> encoded;
  encoded.reserve(words.size());
  for (const std::string& word : words) encoded.push_back(Encoded(word));
  // The pointers are taken only once `encoded` is complete: a string added later could move the
  // others and leave pointers to freed or moved text. `encoded` must also outlive the call that
  // reads the list.
  std::vector<const gchar*> list;
  list.reserve(encoded.size());
  for (const std::string& word : encoded) list.push_back(word.c_str());
  g_key_file_set_string_list(file, group, key, list.data(), list.size());
}

void SetWord(GKeyFile* file, const char* group, const char* key, const std::string& word) {
  g_key_file_set_string(file, group, key, Encoded(word).c_str());
}

void SetNumber(GKeyFile* file, const char* group, const char* key, long long value) {
  g_key_file_set_int64(file, group, key, value);
}

// ----- Outcomes

// The outcomes a record holds, by their word; Pending and NotStarted are
// no record's.
struct OutcomeName {
  FarmOutcome outcome;
  const char* record;
};
// The table is read both ways: RecordWord goes from outcome to word, FarmParseChunkRecord from
// word to outcome. Changing a word here makes the records already on disk unreadable, and their
// tasks then count as not started.
constexpr OutcomeName kOutcomes[] = {
    {FarmOutcome::Done, "done"},          {FarmOutcome::Running, "running"},     {FarmOutcome::Failed, "failed"},
    {FarmOutcome::TimedOut, "timed-out"}, {FarmOutcome::Cancelled, "cancelled"},
};

const char* RecordWord(FarmOutcome outcome) {
  for (const OutcomeName& name : kOutcomes)
    if (name.outcome == outcome) return name.record;
  // Reached only for an outcome that is not in the table. Such a record reads back as Running, not
  // as the outcome it was given.
  return "running";
}

}  // namespace

// ---------------------------------------------------------------------------
// The state file
// ---------------------------------------------------------------------------
std::string FarmStateText(const FarmState& state) {
  GKeyFile* file = g_key_file_new();
  const FarmConfig& config = state.config;
  SetNumber(file, "State", "Version", kStateVersion);
  SetWord(file, "State", "Folder", state.workingFolder);
  // The longest text fits: 20 characters for the seconds with a sign, the dot, 20 for a long and
  // the closing NUL make 42. The zero padding gives the nine digits that ReadStarted insists on.
  char started[48];
  std::snprintf(started, sizeof started, "%lld.%09ld", static_cast<long long>(state.firstStart.tv_sec),
                state.firstStart.tv_nsec);
  g_key_file_set_string(file, "State", "Started", started);
  SetWords(file, "Arguments", "Words", state.arguments);
  g_key_file_set_boolean(file, "Plan", "Split", state.plan.split ? TRUE : FALSE);
  SetNumber(file, "Plan", "Start", state.plan.start);
  SetNumber(file, "Plan", "End", state.plan.end);
  SetNumber(file, "Plan", "Chunk", state.plan.chunk);
  // Writing and reading walk the same table, so a key added to it is kept without a change here.
  // It must not be marked inFirstState, or states written before it would be refused for lacking
  // it.
  for (const FarmKey& key : FarmConfigKeys()) {
    if (key.list)
      SetWords(file, "Farm", key.name, FarmKeyItems(config));
    else
      SetWord(file, "Farm", key.name, key.write(config));
  }
  SetWords(file, "Slurm", "Sbatch", state.sbatchArguments);
  std::vector<std::string> jobs;
  std::vector<std::string> thenJobs;
  // Every submission adds one entry to both lists, whatever its thenJob holds: FarmParseState
  // pairs them by position and refuses lists of different lengths.
  for (const FarmSubmission& submission : state.submissions) {
    jobs.push_back(submission.job);
    thenJobs.push_back(submission.thenJob);
  }
  SetWords(file, "Slurm", "Jobs", jobs);
  SetWords(file, "Slurm", "ThenJobs", thenJobs);
  std::string text = Written(file);
  g_key_file_free(file);
  return text;
}

// Everything is read into `read`, and `state` is replaced only when all of it held. Each step runs
// only while `ok` is still true, so `error` keeps the first reason, and every path after loading
// reaches the one g_key_file_free.
bool FarmParseState(const std::string& text, FarmState& state, std::string& error) {
  GKeyFile* file = Loaded(text, error);
  if (file == nullptr) return false;
  FarmState read;
  // The defaults go in before any key is read, because ReadFarmKey leaves the configuration alone
  // for a key the file may lack and for a 0 that means "not set".
  read.config = FarmConfigDefaults();
  long long version = 0;
  // The version first: a newer layout says so, not which key it lacks.
  bool ok = ReadNumber(file, "State", "Version", 1, G_MAXINT32, version, error);
  if (ok && version != kStateVersion) {
    ok = false;
    error = "state of version " + std::to_string(version) + ", newer than this zanfi-farm reads (" +
            std::to_string(kStateVersion) + ")";
  }
  ok = ok && ReadWord(file, "State", "Folder", read.workingFolder, error);
  ok = ok && ReadStarted(file, read.firstStart, error);
  ok = ok && ReadWords(file, "Arguments", "Words", read.arguments, error);
  ok = ok && ReadBoolean(file, "Plan", "Split", read.plan.split, error);
  // Frames may be negative but must fit 32 bits. The longest range is then 4294967296 frames, so
  // that counting last - first + 1 in a long long cannot overflow.
  ok = ok && ReadNumber(file, "Plan", "Start", G_MININT32, G_MAXINT32, read.plan.start, error);
  ok = ok && ReadNumber(file, "Plan", "End", G_MININT32, G_MAXINT32, read.plan.end, error);
  ok = ok && ReadNumber(file, "Plan", "Chunk", 0, G_MAXINT64, read.plan.chunk, error);
  // Only a split plan needs a chunk size and an ordered range; one that is not split passes with
  // chunk 0. Frames 5 to 5 with chunk 1 are a plan, frames 10 to 1 are not.
  if (ok && read.plan.split && (read.plan.chunk < 1 || read.plan.start > read.plan.end)) {
    ok = false;
    error = "[Plan] is not a plan: chunk " + std::to_string(read.plan.chunk) + " over frames " +
            std::to_string(read.plan.start) + " to " + std::to_string(read.plan.end);
  }
  for (const FarmKey& key : FarmConfigKeys()) ok = ok && ReadFarmKey(file, key, read.config, error);
  ok = ok && ReadWords(file, "Slurm", "Sbatch", read.sbatchArguments, error);
  std::vector<std::string> jobs;
  std::vector<std::string> thenJobs;
  ok = ok && ReadWords(file, "Slurm", "Jobs", jobs, error);
  ok = ok && ReadWords(file, "Slurm", "ThenJobs", thenJobs, error);
  if (ok && jobs.size() != thenJobs.size()) {
    ok = false;
    error = "[Slurm] Jobs and ThenJobs differ in length";
  }
  for (std::size_t i = 0; ok && i < jobs.size(); ++i) read.submissions.push_back({jobs[i], thenJobs[i]});
  g_key_file_free(file);
  if (ok) state = read;
  return ok;
}

// ---------------------------------------------------------------------------
// Chunk records
// ---------------------------------------------------------------------------
namespace {

// The record's keys in the order they are written.
constexpr const char* kRecordKeys[] = {"task",   "first",  "last", "outcome", "runs",
                                       "status", "signal", "host", "started", "seconds"};

}  // namespace

std::string FarmChunkRecordText(const FarmPlan& plan, const FarmChunkRecord& record) {
  // The values stand in the order of kRecordKeys, and the loop below pairs them by position and
  // counts by the keys: a key added there needs its value here at the same place.
  const std::string values[] = {
      std::to_string(record.task),
      plan.split ? std::to_string(record.frames.first) : std::string("all"),
      plan.split ? std::to_string(record.frames.last) : std::string("all"),
      RecordWord(record.outcome),
      std::to_string(record.runs),
      std::to_string(record.status),
      std::to_string(record.signal),
      record.host,
      std::to_string(record.started),
      std::to_string(record.seconds),
  };
  // The text is put together without GKeyFile, so nothing in it is escaped. FarmParseChunkRecord
  // matches this by taking the outcome and the host as raw values.
  std::string text = "[Chunk]\n";
  for (std::size_t i = 0; i < std::size(kRecordKeys); ++i) text += std::string(kRecordKeys[i]) + "=" + values[i] + "\n";
  return text;
}

namespace {

// A record's frames: "all" for a plan that is not split, else the task's
// own chunk, as the plan cuts it; a record left by another plan is not
// this one's.
bool ReadRecordFrames(GKeyFile* file, const FarmPlan& plan, FarmChunkRecord& read, std::string& error) {
  bool ok = true;
  // This pass only makes sure that both keys are there and, for a plan that is not split, that
  // both say "all". A split plan's numbers are read and compared further down.
  for (const char* key : {"first", "last"}) {
    if (!ok) break;
    GError* failure = nullptr;
    gchar* value = g_key_file_get_value(file, "Chunk", key, &failure);
    ok = !Failed(failure, "Chunk", key, error);
    if (ok && !plan.split && std::string(value) != "all") {
      ok = false;
      error = std::string("[Chunk] ") + key + ": '" + value + "' for a render without a frame range";
    }
    g_free(value);
  }
  if (ok && plan.split) {
    // `read.task` must already be within the plan, which is why the caller reads the task before
    // the frames. If the plan gives task 1 the frames 5-8, a record of task 1 with 6-9 is refused.
    const FarmChunk chunk = FarmChunkAt(plan, read.task);
    ok = ReadNumber(file, "Chunk", "first", G_MININT32, G_MAXINT32, read.frames.first, error) &&
         ReadNumber(file, "Chunk", "last", G_MININT32, G_MAXINT32, read.frames.last, error);
    if (ok && (read.frames.first != chunk.first || read.frames.last != chunk.last)) {
      ok = false;
      error = "[Chunk] frames " + std::to_string(read.frames.first) + "-" + std::to_string(read.frames.last) +
              " are not task " + std::to_string(static_cast<long long>(read.task)) + "'s (" +
              std::to_string(chunk.first) + "-" + std::to_string(chunk.last) + ")";
    }
  }
  return ok;
}

}  // namespace

bool FarmParseChunkRecord(const std::string& text, const FarmPlan& plan, FarmChunkRecord& record, std::string& error) {
  GKeyFile* file = Loaded(text, error);
  if (file == nullptr) return false;
  FarmChunkRecord read;
  long long task = 0;
  long long status = 0;
  long long signal = 0;
  const long long tasks = static_cast<long long>(FarmTaskCount(plan));
  // Tasks count from 0, so the highest one allowed is one less than the plan's number of tasks.
  // Like FarmParseState, this function fills a copy and hands it over only when every check has
  // held.
  bool ok = ReadNumber(file, "Chunk", "task", 0, tasks - 1, task, error);
  read.task = static_cast<std::size_t>(task);
  ok = ok && ReadRecordFrames(file, plan, read, error);
  std::string outcome;
  if (ok) {
    GError* failure = nullptr;
    gchar* value = g_key_file_get_value(file, "Chunk", "outcome", &failure);
    ok = !Failed(failure, "Chunk", "outcome", error);
    if (ok) outcome = value;
    g_free(value);
  }
  bool known = false;
  for (const OutcomeName& name : kOutcomes) {
    if (outcome == name.record) {
      read.outcome = name.outcome;
      known = true;
    }
  }
  // The search above runs even after a failure, with an empty outcome that matches no word. Asking
  // `ok` first keeps the earlier reason from being overwritten by this one.
  if (ok && !known) {
    ok = false;
    error = "[Chunk] outcome: unknown '" + outcome + "'";
  }
  ok = ok && ReadNumber(file, "Chunk", "runs", 1, G_MAXINT32, read.runs, error);
  // -1 stands for a run without an exit status, such as one ended by a signal. The bounds of
  // status and signal are also what makes the casts to int below lossless.
  ok = ok && ReadNumber(file, "Chunk", "status", -1, kHighestStatus, status, error);
  ok = ok && ReadNumber(file, "Chunk", "signal", 0, kHighestSignal, signal, error);
  read.status = static_cast<int>(status);
  read.signal = static_cast<int>(signal);
  if (ok) {
    GError* failure = nullptr;
    gchar* value = g_key_file_get_value(file, "Chunk", "host", &failure);
    ok = !Failed(failure, "Chunk", "host", error);
    if (ok) read.host = value;
    g_free(value);
  }
  ok = ok && ReadNumber(file, "Chunk", "started", 0, G_MAXINT64, read.started, error);
  ok = ok && ReadNumber(file, "Chunk", "seconds", 0, G_MAXINT64, read.seconds, error);
  // The keys may each be in range and still contradict each other. A failed run with status -1 and
  // signal 9 is taken, one with status -1 and signal 0 is not, as nothing would say how it failed.
  if (ok && read.outcome == FarmOutcome::Failed && read.status < 0 && read.signal == 0) {
    ok = false;
    error = "[Chunk] a failed run with neither an exit status nor a signal";
  }
  // Done is believed only with status 0 and signal 0, so that a record at odds with itself cannot
  // pass a chunk off as rendered. The outcomes other than Done and Failed have no such check.
  if (ok && read.outcome == FarmOutcome::Done && (read.status != 0 || read.signal != 0)) {
    ok = false;
    error =
        "[Chunk] a done run with status " + std::to_string(read.status) + " and signal " + std::to_string(read.signal);
  }
  g_key_file_free(file);
  if (ok) record = read;
  return ok;
}

// A task's number is its place in `outcomes`; the numbers come back in ascending order, and the
// list is empty when no task has that outcome.
std::vector<std::size_t> FarmTasksWith(const std::vector<FarmOutcome>& outcomes, FarmOutcome outcome) {
  std::vector<std::size_t> tasks;
  for (std::size_t task = 0; task < outcomes.size(); ++task)
    if (outcomes[task] == outcome) tasks.push_back(task);
  return tasks;
}

// ---------------------------------------------------------------------------
// Retries and resumes
// ---------------------------------------------------------------------------
bool FarmRetryStart(const FarmChunk& chunk, const std::vector<bool>& whole, bool cutOff, long long& start) {
  const std::size_t frames = static_cast<std::size_t>(chunk.last - chunk.first + 1);
  std::vector<bool> kept(frames, false);
  // `whole` may be shorter than the chunk: frames it does not reach count as not whole. Entries
  // past the chunk's end are ignored.
  for (std::size_t i = 0; i < frames && i < whole.size(); ++i) kept[i] = whole[i];
  // After a run that was cut off, the last whole frame is not relied on and is done again. For
  // chunk 10-14 with 10, 11 and 12 whole, the start is 12 when cut off and 13 otherwise.
  if (cutOff) {
    // The index is tested before it is lowered, so the loop ends after frame 0 without the
    // unsigned value wrapping round.
    for (std::size_t i = frames; i-- > 0;) {
      if (kept[i]) {
        kept[i] = false;
        break;
      }
    }
  }
  // The first gap decides, whatever is whole after it: with 10 and 12 whole and 11 missing, the
  // start is 11.
  for (std::size_t i = 0; i < frames; ++i) {
    if (!kept[i]) {
      start = chunk.first + static_cast<long long>(i);
      return true;
    }
  }
  // Every frame is kept, so there is nothing to start and `start` is left as it was. With `cutOff`
  // set this is not reached for a chunk of one frame or more, since the step above always leaves a
  // gap.
  return false;
}
