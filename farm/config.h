// zanfi-farm's configuration: the keys of the [Farm] group, read through
// one table that holds each key's name, its default, its check and the
// manual's words, so that the configuration file, the render's state,
// resume's merge and --status all read and write a key the one way.
//
// Frames names the files the renderer writes, so that a retry can see which
// frames are whole; Timeout bounds one run of a chunk; Then is the command
// run once every chunk is done (an encoder, say), split into words here and
// never run through a shell.
//
// The file is found in its places and judged before it is read: the first
// place that holds a file is used. A file that another user owns, or that
// its group or others may write to, is passed over: a file in a shared
// folder must never choose what runs as this user. So is anything that is
// not a regular file, and a name reached through a link that the settings
// file would not follow either. A file passed over is said on one line of
// standard error when another one is used, and in the error when none is.
//
// Texts in, values out, but for FarmLoadConfig and FarmFindRenderer, which
// read the file system. GLib where it parses (GKeyFile, its shell word
// splitter). State: none.
// Callers: the configuration file's reader, the state, main and the tests.
#pragma once

#include "farm/plan.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

enum class FarmEngine { Local, Slurm };
// Which notices a render shows: the start, its updates and the end; the
// end alone; none.
enum class FarmNotify { Yes, End, No };

// The keys of the [Farm] group. A value-initialised one holds no defaults:
// FarmConfigDefaults gives them, from the table.
struct FarmConfig {
  std::string renderer;  // required
  FarmEngine engine = FarmEngine::Local;
  long long chunk = 0;
  long long jobs = 0;  // 0: not set (local: every CPU this process may use; Slurm: no throttle)
  long long retries = 0;
  std::string logs;
  FarmNotify notify = FarmNotify::Yes;
  std::string frames;                  // the Frames pattern as written; empty: no frame checks
  long long timeout = 0;               // seconds per run; 0: no limit
  std::string then;                    // the Then command as written; empty: none
  std::vector<std::string> thenWords;  // Then split into words, {NAME}s kept
  bool wait = false;                   // Slurm: follow the render after submitting it
  long long nice = 0;                  // local: how much lower the renderers' CPU priority is; 0: as zanfi-farm's
  // Slurm only; empty (0) leaves the cluster's default.
  std::string partition;
  std::string time;
  long long cpusPerTask = 0;
  std::string memory;
  std::vector<std::string> options;  // further sbatch arguments
};

// ---------------------------------------------------------------------------
// The table of keys
// ---------------------------------------------------------------------------
struct FarmKey {
  const char* name;
  const char* fallback;  // the default as a file would write it; empty: none
  const char* manual;    // what zanfi-farm(1) says of the key
  bool required;         // a configuration without it is refused (Renderer)
  bool list;             // ';'-separated items (Options): FarmKey::read takes one item a call
  bool resumeKeeps;      // a resume keeps the state's value rather than the one configured now
  bool inFirstState;     // every state holds it; a later key may be missing from an older state
  bool zeroIsNone;       // the state writes "not set" as 0 (Timeout, Jobs, CpusPerTask), which a file may not
  // Reads the key's value into `config`: false, with a one-line reason
  // that names the key, for a value the key does not take.
  bool (*read)(const std::string& value, FarmConfig& config, std::string& error);
  // The value as the state keeps it: read() takes it back. A list key
  // gives its items through FarmKeyItems instead.
  std::string (*write)(const FarmConfig& config);
};

// In the order a file is read (Frames before Then, which may name it).
const std::vector<FarmKey>& FarmConfigKeys();
// The list key's items (Options).
const std::vector<std::string>& FarmKeyItems(const FarmConfig& config);

// Every key at its default.
FarmConfig FarmConfigDefaults();

// A resume's configuration: the one found now, but for the keys the table
// says a resume keeps (Engine), which come from the state.
FarmConfig FarmConfigResumed(const FarmConfig& now, const FarmConfig& kept);

// The enums' words, as the file, the state and --status write them.
const char* FarmEngineName(FarmEngine engine);
const char* FarmNotifyName(FarmNotify notify);

// ---------------------------------------------------------------------------
// The configuration file
// ---------------------------------------------------------------------------
// Parses a configuration file's text. The settings file's comments (a line
// that starts with ';') are taken as comments here too, and so is a UTF-8
// byte-order mark before the first line. Every value follows one rule:
// taken byte for byte, UTF-8 or not, blanks around it dropped, and
// GKeyFile's escapes read (\\ a backslash, \s a blank, \t, \n, \r; in
// Options \; a ';' that does not end the item). false, with a
// one-line reason in `error`, for a malformed text, no [Farm] group, no
// Renderer, or a value its key's check refuses (FarmConfigKeys); `config`
// is left as it was then.
bool FarmParseConfig(const std::string& text, FarmConfig& config, std::string& error);

// Where the configuration is looked for, in order: ZANFI_FARM_CONFIG's
// value, "ZanfiFarm.conf" in the working folder, and farm.conf in the
// user's configuration folder's zanfi folder (g_get_user_config_dir(),
// which knows XDG_CONFIG_HOME, HOME and the password database). Null or
// empty values leave their place out.
std::vector<std::string> FarmConfigPlaces(const char* configVariable, const std::string& workingFolder,
                                          const std::string& userConfigFolder);

// A file may choose what runs as this user only when it belongs to the user
// or to root and neither its group nor others may write to it.
bool FarmConfigTrusted(uid_t owner, mode_t mode, uid_t user);

// ---------------------------------------------------------------------------
// The renderer, and any program a key names
// ---------------------------------------------------------------------------
// The absolute paths the Renderer key may name, in the order they are tried:
// a text with a '/' is the one path (a relative one below `workingFolder`);
// a bare name is looked for only in PATH's absolute entries, so that an
// empty entry, "." or any other relative one never lets the working folder,
// which others may write to, choose what runs.
std::vector<std::string> FarmRendererCandidates(const std::string& renderer, const char* pathVariable,
                                                const std::string& workingFolder);

// The Renderer key as an absolute path of a usable file, looked for as
// FarmRendererCandidates says; empty when there is none.
std::string FarmFindRenderer(const std::string& renderer, const std::string& workingFolder);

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

// ---------------------------------------------------------------------------
// Finding and reading the file
// ---------------------------------------------------------------------------
// true with the configuration and the path it came from. false with the
// one-line reason, "zanfi-farm: " included, in `error`: no file in any
// place, a ZANFI_FARM_CONFIG that names no readable file, or a file that
// does not parse.
bool FarmLoadConfig(const std::vector<std::string>& places, bool firstIsNamed, FarmConfig& config, std::string& path,
                    std::string& error);
