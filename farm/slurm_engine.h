// zanfi-farm's Slurm engine: one render becomes one job array, submitted
// with sbatch; each array task renders one chunk on whichever node Slurm
// gives it. The engine returns as soon as sbatch has answered.
//
// Every node must see the same paths as this one: the working folder, the
// renderer, the input, the output and the logs folder (shared storage).
//
// State: none. Callers: farm/main.cpp.
#pragma once

#include "farm/render_job.h"

// Before the plan is made and anything is written: the most tasks one array
// may have on this cluster (its MaxArraySize, at most 10000, for the batch
// script holds a line per task), in `size`. 0 when Slurm's
// client tools are there and the controller answered; otherwise, with the
// message said, 2 when Slurm cannot name a log file in `logs` (its path
// holds a backslash), 1 when sbatch is missing or scontrol cannot reach the
// controller (sbatch would only wait as long again to fail the same way).
int FarmSlurmPrepare(const std::string& logs, long long& size);

// Submits the render: the batch script and, once sbatch has answered, the
// job record are written new into the render's folder, where each chunk
// logs into FarmLogName's file and Slurm itself into slurm-INDEX.log.
// Writes "zanfi-farm: submitted job J (K chunks); cancel with: scancel J"
// and returns 0. 1, with sbatch's message, when sbatch refuses (the script
// it was given is removed then); 2 when the batch script cannot be written;
// nothing is submitted then.
int FarmSubmitSlurm(const FarmJob& job);
