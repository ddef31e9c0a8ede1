// zanfi-farm's Slurm engine: one render becomes one job array, submitted
// with sbatch; each array task renders one chunk on whichever node Slurm
// gives it. The engine returns as soon as sbatch has answered.
//
// Every node must see the same paths as this one: the working folder, the
// renderer, the input, the output and the logs folder (shared storage).
//
// State: none. Callers: farm/main.cpp.
#pragma once

#include "farm/farm_core.h"

#include <string>

struct FarmSlurmJob {
  std::string renderer;  // absolute path of the renderer, as the nodes see it
  FarmArguments arguments;
  FarmConfig config;
  std::string workingFolder;  // absolute
  std::string logs;           // absolute; made here, parents included
  std::string stamp;          // this render's own part of its files' names
};

// Submits the render. Writes "zanfi-farm: submitted job J (K chunks);
// cancel with: scancel J" and the job record into the logs folder, and
// returns 0. 1, with sbatch's message, when sbatch is missing or refuses,
// and with scontrol's when it cannot get the cluster's configuration (the
// controller is out of reach; nothing is submitted then); 2 when the logs
// folder or the batch script cannot be written, or when Slurm cannot name a
// log file in that folder (its path holds a backslash); nothing is
// submitted then.
int FarmSubmitSlurm(const FarmSlurmJob& job);
