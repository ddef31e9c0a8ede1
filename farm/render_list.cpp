// zanfi-farm --list. See render_list.h.
#include "farm/render_list.h"

#include "farm/local.h"
#include "farm/message.h"
#include "farm/render_dir.h"
#include "farm/report.h"
#include "farm/slurm.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// One render's entry from its folder; false when the folder is no render
// this user may read.
bool Entry(const std::string& folder, FarmListEntry& entry) {
  FarmStore store;
  FarmState state;
  std::string error;
  if (!FarmStoreOpen(folder, store, state, error)) return false;
  std::vector<FarmChunkRecord> records;
  std::vector<FarmOutcome> outcomes = FarmStoreReadOutcomes(store, state.plan, &records);
  const bool local = state.config.engine == FarmEngine::Local;
  // FarmLocalOutcomes amends in place what the records gave, while for Slurm the whole vector is
  // replaced. `records` stays as read from the folder either way, and the start and the seconds
  // below come from it.
  if (local)
    FarmLocalOutcomes(store, outcomes);
  else
    outcomes = FarmSlurmOutcomes(store, state);
  // The lock is asked only for a local render. For Slurm `underWay` stays false, so whether that
  // render has ended rests on the state word alone.
  const bool underWay = local && FarmStoreLockHolder(store) != 0;
  std::string ahead;
  // The waiting mark counts only while the lock is held, so one left behind by a process that is
  // gone is not looked at. Its text and the reason are dropped: being readable is enough.
  const bool waiting = underWay && FarmStoreRead(store, kFarmWaitingName, ahead, error);
  entry.folder = store.path;
  entry.output = FarmReadArguments(state.arguments).output;
  entry.engine = FarmEngineName(state.config.engine);
  entry.state = FarmListState(outcomes, underWay, waiting);
  entry.byFrames = state.plan.split;
  entry.done = FarmUnitsDone(state.plan, outcomes, entry.byFrames);
  entry.all = entry.byFrames ? FarmFrameCount(state.plan) : static_cast<long long>(FarmTaskCount(state.plan));
  entry.started = state.firstStart.tv_sec;
  // 0 means no start is known. With a state that keeps none and records started at 500, 0 and 300,
  // the entry starts at 300.
  for (const FarmChunkRecord& record : records)
    if (record.started > 0 && (entry.started == 0 || record.started < entry.started)) entry.started = record.started;
  const bool ended = !underWay && entry.state != "running" && entry.state != "pending";
  // An ended render shows the seconds its records add up to, any other the clock time since its
  // start, or 0 without one.
  entry.seconds = ended ? static_cast<long long>(FarmRecordsSeconds(outcomes, records))
                        : (entry.started > 0 ? g_get_real_time() / G_USEC_PER_SEC - entry.started : 0);
  FarmStoreClose(store);
  return true;
}

}  // namespace

int FarmList(const std::string& logs) {
  GError* failure = nullptr;
  GDir* dir = g_dir_open(logs.c_str(), 0, &failure);
  if (dir == nullptr) {
    const int status = FarmRefuse(kFarmExitUsage, std::string("cannot list ") + logs + ": " + failure->message);
    g_error_free(failure);
    return status;
  }
  std::vector<FarmListEntry> entries;
  while (const gchar* name = g_dir_read_name(dir)) {
    FarmListEntry entry;
    if (Entry(logs + "/" + name, entry)) entries.push_back(entry);
  }
  g_dir_close(dir);
  // Renders started in the same second go by folder name, descending, so that the order does not
  // hang on how the directory happens to be read.
  std::stable_sort(entries.begin(), entries.end(), [](const FarmListEntry& a, const FarmListEntry& b) {
    return a.started != b.started ? a.started > b.started : a.folder > b.folder;
  });
  for (const FarmListEntry& entry : entries) std::printf("%s\n", FarmListLine(entry).c_str());
  return 0;
}
