#!/usr/bin/env bash
# A private one-node Slurm cluster for the tests, started and stopped by the
# tests themselves, as the display tests start their own X server. Everything
# it makes lives in one folder: its own munge key, munged and socket, its own
# slurm.conf on free ports, slurmctld's state, slurmd's spool and every log.
# It never reads or writes /etc/slurm, /etc/munge or the system's munged, and
# needs no Slurm or munge service running on the machine.
#
#   tests/slurm_cluster.sh start DIR   start the cluster in DIR (an empty
#                                      folder of the caller's, e.g. from
#                                      mktemp -d); prints KEY=VALUE lines,
#                                      also written to DIR/env
#   tests/slurm_cluster.sh stop DIR    cancel every job, stop the daemons and
#                                      whatever of theirs still runs
#
# Facts printed by start: SLURM_CONF (the one variable a client needs),
# SLURM_NODE, SLURM_PARTITION, SLURM_MAX_ARRAY_SIZE, SLURM_LOGS (a folder
# for the jobs' logs).
#
# ZANFI_SLURM_MAX_ARRAY sets the cluster's MaxArraySize (Slurm's default,
# 1001, without it).
#
# Exit status: 0 on success; 77 when the cluster cannot run here (not root,
# or slurm-wlm or munge is missing), with one line saying why, for the test
# to skip with; 1 when it fails to start; 2 on misuse.
set -uo pipefail

me=slurm_cluster.sh
usage() {
  echo "usage: $me start|stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2
[ -d "$dir" ] || {
  echo "$me: $dir is not a folder" >&2
  exit 2
}
dir=$(cd "$dir" && pwd -P)
# slurm.conf has no quoting, and DIR/env is sourced as it is.
case $dir in
  *[!A-Za-z0-9._/-]*)
    echo "$me: $dir: only letters, digits and . _ - / may be in the folder's path" >&2
    exit 2
    ;;
esac
conf=$dir/slurm.conf
node=$(hostname -s)
partition="test"

# ---------------------------------------------------------------------------
# Stopping

# The process named in a pid file, if it still runs.
#   pid_of FILE
pid_of() {
  local pid
  pid=$(cat "$1" 2>/dev/null)
  case $pid in '' | *[!0-9]*) return 0 ;; esac
  kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# Sends TERM to every process named, waits up to 10 s for them to end, then
# KILLs the rest.
#   stop_pids PID...
stop_pids() {
  local pid alive
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null
  for _ in $(seq 100); do
    alive=()
    for pid in "$@"; do
      kill -0 "$pid" 2>/dev/null && alive+=("$pid")
    done
    [ ${#alive[@]} -eq 0 ] && return 0
    sleep 0.1
  done
  kill -KILL "${alive[@]}" 2>/dev/null
  # A KILLed process is gone once it is reaped; init reaps a daemon at once.
  for _ in $(seq 20); do
    kill -0 "${alive[@]}" 2>/dev/null || return 0
    sleep 0.1
  done
}

# The processes this cluster left running after its daemons: slurmstepd and
# the jobs it started. slurmstepd outlives slurmd by design, so they are
# found by what ties them to this folder: SLURM_CONF in their environment
# (slurmd passes its own on to slurmstepd, and slurmstepd sets it in every
# job's environment, --export=NONE or not). The caller may have the same
# SLURM_CONF; only a job has SLURM_JOB_ID, and only slurmstepd its name.
leftover_pids() {
  local p environment
  for p in /proc/[0-9]*; do
    environment=$({ tr '\0' '\n' <"$p/environ"; } 2>/dev/null)
    grep -qxF "SLURM_CONF=$conf" <<<"$environment" || continue
    if grep -q '^SLURM_JOB_ID=' <<<"$environment" || [ "$(cat "$p/comm" 2>/dev/null)" = slurmstepd ]; then
      echo "${p#/proc/}"
    fi
  done
}

stop_cluster() {
  local left
  if [ -f "$conf" ] && [ -f "$dir/slurmctld.pid" ] && command -v scancel >/dev/null; then
    # Every job of every user; then a bounded wait for slurmd to end them, so
    # that their steps finish as Slurm ends them rather than by a KILL.
    SLURM_CONF=$conf timeout 10 scancel --partition="$partition" >/dev/null 2>&1
    for _ in $(seq 100); do
      left=$(SLURM_CONF=$conf timeout 5 squeue -h -o %i 2>/dev/null) || break
      [ -z "$left" ] && break
      sleep 0.1
    done
  fi
  # All at once: each daemon takes a second or two to end, and none of them
  # needs another to do so.
  # shellcheck disable=SC2046  # one PID a word
  stop_pids $(pid_of "$dir/slurmd.pid") $(pid_of "$dir/slurmctld.pid") $(leftover_pids) \
    $(pid_of "$dir/munged.pid")
  rm -f "$dir/slurmd.pid" "$dir/slurmctld.pid" "$dir/munged.pid"
  return 0
}

if [ "$action" = stop ]; then
  stop_cluster
  exit 0
fi
[ "$action" = start ] || usage

# ---------------------------------------------------------------------------
# Starting

if [ "$(id -u)" != 0 ]; then
  echo "$me: needs root (slurmd starts each job as its user, and munged and the daemons run as root here)"
  exit 77
fi
missing=()
for tool in munged munge unmunge slurmctld slurmd sbatch squeue sinfo scontrol scancel; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "$me: ${missing[*]} not found (apt-get install slurm-wlm munge)"
  exit 77
fi
if [ -e "$conf" ]; then
  echo "$me: $dir already holds a cluster; stop it first" >&2
  exit 2
fi

# If start fails half-way, nothing is left running.
failed() {
  echo "$me: $*" >&2
  stop_cluster
  exit 1
}

# munged refuses a socket in a folder that not everyone may pass through;
# 0711 lets them reach the socket without listing the folder.
chmod 0711 "$dir" || failed "cannot set the mode of $dir"

# --- munge ----------------------------------------------------------------
key=$dir/munge.key
if command -v mungekey >/dev/null; then
  mungekey --create --keyfile="$key" >/dev/null 2>&1 || failed "mungekey could not make $key"
else
  # munge before 0.5.14 has no mungekey; any 1024 random bytes are a key.
  dd if=/dev/urandom of="$key" bs=1024 count=1 status=none || failed "could not make $key"
fi
chmod 0400 "$key"
socket=$dir/munge.socket
munged --socket="$socket" --key-file="$key" --pid-file="$dir/munged.pid" \
  --log-file="$dir/munged.log" --seed-file="$dir/munged.seed" >/dev/null 2>&1 ||
  failed "munged did not start: $(tail -n 1 "$dir/munged.log" 2>/dev/null)"
munge -n -S "$socket" 2>/dev/null | unmunge -S "$socket" >/dev/null 2>&1 ||
  failed "munged does not answer on $socket"

# --- slurm.conf -----------------------------------------------------------

# Ports in use by any TCP socket, listening or not, from the kernel's tables
# (hex in the second column), so that ss is not needed.
used_ports() {
  local file
  for file in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$file" ] || continue
    while read -r _ local_address _; do
      [ "$local_address" = local_address ] && continue
      echo $((16#${local_address##*:}))
    done <"$file"
  done | sort -un
}

# Two free ports, chosen at random from the range below Linux's ephemeral one,
# so that two clusters started at once are unlikely to choose the same.
free_ports() {
  local used port chosen=()
  used=$(used_ports)
  while [ ${#chosen[@]} -lt 2 ]; do
    port=$(shuf -i 20000-32000 -n 1)
    grep -qx "$port" <<<"$used" && continue
    [ ${#chosen[@]} -eq 1 ] && [ "${chosen[0]}" = "$port" ] && continue
    chosen+=("$port")
  done
  echo "${chosen[@]}"
}

# The node as slurmd finds it, which it checks its configuration against; but
# only the CPUs this process may use, when they are fewer (a CPU set).
found=$(slurmd -C 2>/dev/null | head -n 1)
memory=$(sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p' <<<"$found")
[ -n "$memory" ] || memory=1
hardware=$(grep -o 'CPUs=[0-9]* Boards=.* ThreadsPerCore=[0-9]*' <<<"$found")
cpus=$(nproc)
case $hardware in "CPUs=$cpus "*) ;; *) hardware="CPUs=$cpus" ;; esac
max_array=${ZANFI_SLURM_MAX_ARRAY:-1001}
case $max_array in '' | *[!0-9]*) failed "ZANFI_SLURM_MAX_ARRAY must be a number, not $max_array" ;; esac

mkdir -p "$dir/state" "$dir/spool" "$dir/logs"
# An empty plug-in stack, so that the system's /etc/slurm/plugstack.conf is
# not read.
: >"$dir/plugstack.conf"

write_conf() {
  cat >"$conf" <<EOF
# A private one-node test cluster made by tests/slurm_cluster.sh.
ClusterName=zanfitest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$1
SlurmdPort=$2
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
MpiDefault=none
# Jobs share the node by CPUs; memory is not a consumable, so a job without
# --mem does not take the whole node's.
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
PlugStackConfig=$dir/plugstack.conf
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ReturnToService=2
MailProg=/bin/true
# Tasks start as soon as they are submitted or a slot frees, and a cancelled
# task is killed within a second or two.
SchedulerType=sched/builtin
SchedulerParameters=sched_interval=1,sched_min_interval=100000,batch_sched_delay=0
KillWait=2
MinJobAge=300
MaxArraySize=$max_array
MaxJobCount=100000
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$node $hardware RealMemory=$memory State=UNKNOWN
PartitionName=$partition Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
}

# Waits up to 30 s for the node to be idle; fails early when a daemon ends.
wait_idle() {
  local state daemon
  for _ in $(seq 300); do
    state=$(SLURM_CONF=$conf timeout 5 sinfo -h -n "$node" -o %t 2>/dev/null)
    [ "$state" = idle ] && return 0
    for daemon in slurmctld slurmd; do
      if [ -f "$dir/$daemon.pid" ] && ! kill -0 "$(cat "$dir/$daemon.pid")" 2>/dev/null; then
        return 1
      fi
    done
    sleep 0.1
  done
  return 1
}

# A port taken between the probe and the daemons' bind (another cluster
# starting at the same moment) shows as a daemon that ends: then again, on
# other ports.
started=0
for _ in 1 2 3; do
  read -r ctld_port slurmd_port <<<"$(free_ports)"
  write_conf "$ctld_port" "$slurmd_port"
  export SLURM_CONF=$conf
  # What a daemon says before its log is open goes to DIR/*.out.
  slurmctld -f "$conf" >"$dir/slurmctld.out" 2>&1 &&
    slurmd -f "$conf" -N "$node" >"$dir/slurmd.out" 2>&1 &&
    wait_idle && started=1 && break
  # shellcheck disable=SC2046  # one PID a word
  stop_pids $(pid_of "$dir/slurmd.pid") $(pid_of "$dir/slurmctld.pid")
  rm -rf "$dir/state" "$dir/spool"
  mkdir -p "$dir/state" "$dir/spool"
done
# The daemons' logs say why; the PMIx library's absence is logged as an
# error on every start and says nothing.
why() {
  local logs=("$dir/slurmctld.out" "$dir/slurmd.out" "$dir/slurmctld.log" "$dir/slurmd.log")
  grep -h -i fatal "${logs[@]}" 2>/dev/null | grep -m 1 . ||
    grep -h -i error "${logs[@]}" 2>/dev/null | grep -v -i pmix | tail -n 1
}
[ "$started" = 1 ] || failed "the node did not come up (logs in $dir): $(why)"

{
  echo "SLURM_CONF=$conf"
  echo "SLURM_NODE=$node"
  echo "SLURM_PARTITION=$partition"
  echo "SLURM_MAX_ARRAY_SIZE=$max_array"
  echo "SLURM_LOGS=$dir/logs"
} | tee "$dir/env"
