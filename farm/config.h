// zanfi-farm's configuration: the keys of the [Farm] group, read through
// one table that holds each key's name, its default, its check and the
// manual's words, so that the configuration file, the render's state,
// resume's merge and --status all read and write a key the one way.
//
// Pure: texts in, values out; no files (farm/farm_config.h finds and reads
// the file). GLib only where it parses (GKeyFile). State: none.
// Callers: the configuration file's reader, the state, main and the tests.
#pragma once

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
