// zanfi-farm's steps around the render. See farm_steps.h.
#include "farm/farm_steps.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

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

// Makes a text safe to sit inside a printf format: a lone '%' would otherwise start a conversion
// there. "50%_" becomes "50%%_".
std::string Doubled(const std::string& text) {
  std::string doubled;
  for (const char c : text) doubled += c == '%' ? std::string("%%") : std::string(1, c);
  return doubled;
}

// One field of a duration: ASCII digits only, which GLib's unsigned parser
// holds to (no sign, no blank), with its overflow check.
bool Field(const std::string& text, long long& value) {
  guint64 number = 0;
  // An empty field, as in "1::30", fails here too. The upper bound also keeps FarmParseTimeout's
  // arithmetic in range: 2147483647 hours times 3600 is about 7.7e12, far below what a long long
  // holds.
  if (!g_ascii_string_to_unsigned(text.c_str(), 10, 0, kLongestTimeout, &number, nullptr)) return false;
  value = static_cast<long long>(number);
  return true;
}

// The name of a "{name}" that starts at `open`, or empty when the brace
// starts no name (no closing brace, or anything but small letters inside).
std::string NameAt(const std::string& word, std::size_t open) {
  // `open` must be the index of a '{'. In "{first}" with `open` 0, `end` stops at 6, on the '}',
  // and the name is the 5 characters from index 1.
  std::size_t end = open + 1;
  while (end < word.size() && word[end] >= 'a' && word[end] <= 'z') ++end;
  // Refuses "{}" (no letter passed), "{out" (the word ran out) and "{a1}" (stopped on something
  // other than '}').
  if (end == open + 1 || end >= word.size() || word[end] != '}') return std::string();
  return word.substr(open + 1, end - open - 1);
}

// A name added here needs its own branch in FarmThenCommand, whose last branch takes every known
// name but "first" for the plan's last frame.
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
  // The run may end the text, as in "walk_###"; the size then stands in for npos, so that the
  // width comes out as 3 and `after` as empty.
  if (end == std::string::npos) end = text.size();
  if (text.find('#', end) != std::string::npos) {
    error = "Frames has more than one run of '#': '" + text + "'";
    return false;
  }
  if (end - first > static_cast<std::size_t>(kWidestFrames)) {
    error = "Frames has more than " + std::to_string(kWidestFrames) + " '#'";
    return false;
  }
  // Written only once every check has passed, so a refused text leaves the caller's pattern as it
  // was. The width is 1 to 18 here, never the 0 that means "not set". "out/walk_#####.png" has
  // `first` 9 and `end` 14, hence width 5.
  pattern.before = text.substr(0, first);
  pattern.width = static_cast<int>(end - first);
  pattern.after = text.substr(end);
  return true;
}

std::string FarmFramePath(const FarmFramesPattern& pattern, long long frame) {
  if (pattern.width == 0) return std::string();
  // Room for a long long's 20 characters at most, sign included, and for the parser's widest
  // padding. The width is a minimum: frame 123456 in width 5 keeps its six digits.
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
  // The parsing works on c_str(), which ends at the first NUL; without the check, whatever follows
  // a NUL would be dropped unnoticed. The count also guards `values`, which has three places, and
  // an empty text splits into no fields at all.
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
  // Fields that each fit can still add up to too much: "596524:00:00" is 2147486400 seconds.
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
    // '%' and '/' bind alike, from the left: 3605 gives 1, then 3605 % 3600 / 60 = 0, then 5, so
    // "1:00:05".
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
  // Copied before g_strfreev releases GLib's vector; on the failure path above there is only the
  // GError to free.
  std::vector<std::string> read(argv, argv + count);
  g_strfreev(argv);
  for (const std::string& word : read) {
    // The search goes on one character after each '{', not after its name, so in "{{first}" the
    // second brace is still found and checked.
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
  // The dot must come after the name's first character: "out.d/walk" has its last dot in the
  // folder, before the name, and ".walk" has it at the start, so both stay whole.
  if (dot == std::string::npos || dot <= name) return output;
  return output.substr(0, dot);
}

bool FarmThenCommand(const std::vector<std::string>& words, const FarmPlan& plan, const std::string& output,
                     const FarmFramesPattern& frames, std::vector<std::string>& command, std::string& error) {
  std::vector<std::string> made;
  for (const std::string& word : words) {
    std::string result;
    std::size_t from = 0;
    // Only `word` is searched, never `result`, so braces within an inserted path are not expanded
    // in turn. As the words are already split, a value with blanks stays inside its one word.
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
      // The 2 counts the braces. In "{output}.mp4" `from` becomes 8 and `at` 7, so the next search
      // starts at 8 and ".mp4" is left for the tail.
      from = at + name.size() + 2;
      at = from - 1;
    }
    // The tail after the last replacement, or the whole word when nothing was replaced, `from`
    // being still 0.
    made.push_back(result + word.substr(from));
  }
  command = made;
  return true;
}
