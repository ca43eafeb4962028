#!/usr/bin/env bash
# A private one-node Slurm cluster for the tests, run as root from Debian's slurm-wlm and munge:
# its own munge key and socket, its own configuration, state and logs, all in DIR, on two free
# local ports, so that it touches no system-wide service and can run beside another one.
#
#   slurm_one_node.sh start DIR   starts munged, slurmctld and slurmd; waits until the node is
#                                 idle; DIR/env then holds the SLURM_CONF to export
#   slurm_one_node.sh stop DIR    cancels what still runs, stops the three daemons (by the
#                                 process ids they recorded in DIR) and waits until they are gone
# Exit code 0 when done; otherwise a message names what failed (see DIR/log).
set -euo pipefail

what="${1:?usage: slurm_one_node.sh start|stop DIR}"
dir="${2:?usage: slurm_one_node.sh start|stop DIR}"
deadline=120  # seconds for the daemons to come up or go away on a busy machine

die() { echo "slurm_one_node: $*" >&2; exit 1; }

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local p
  for _ in $(seq 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    if port_free "$p" && [ "$p" != "${1:-}" ]; then echo "$p"; return 0; fi
  done
  die "no free local port found"
}

# wait_until SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds.
wait_until() {
  local end=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

pid_alive() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
pid_gone() { ! pid_alive "$1"; }

start() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (slurmd starts the jobs as their users)"
  for tool in munged slurmctld slurmd sinfo sbatch squeue scontrol; do
    command -v "$tool" >/dev/null || die "$tool is missing (Debian: slurm-wlm, munge)"
  done
  mkdir -p "$dir"/munge "$dir"/state "$dir"/spool "$dir"/log
  dir="$(cd "$dir" && pwd)"
  chmod 700 "$dir/munge"
  head -c 1024 /dev/urandom > "$dir/munge/munge.key"
  chmod 400 "$dir/munge/munge.key"
  munged --force --socket="$dir/munge/socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/log/munged.log" \
    --seed-file="$dir/munge/seed" || die "munged did not start (see $dir/log/munged.log)"

  local node ctld_port node_port
  node="$(hostname -s)"
  ctld_port="$(free_port)"
  node_port="$(free_port "$ctld_port")"
  cat > "$dir/slurm.conf" <<CONF
ClusterName=kadrillotest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket,cred_expire=10
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
SlurmctldTimeout=60
SlurmdTimeout=60
InactiveLimit=0
MinJobAge=600
KillWait=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
  echo "export SLURM_CONF=$dir/slurm.conf" > "$dir/env"
  export SLURM_CONF="$dir/slurm.conf"
  slurmctld -i || die "slurmctld did not start (see $dir/log/slurmctld.log)"
  slurmd -N "$node" || die "slurmd did not start (see $dir/log/slurmd.log)"
  node_idle() { sinfo -h -N -o %t | grep -qx idle; }
  wait_until "$deadline" node_idle ||
    die "the node did not become idle in ${deadline} s: $(sinfo -h -N -o %t 2>&1) (see $dir/log)"
}

stop() {
  [ -d "$dir" ] || return 0
  dir="$(cd "$dir" && pwd)"
  export SLURM_CONF="$dir/slurm.conf"
  if pid_alive "$dir/slurmctld.pid"; then
    scancel --quiet --user=root 2>/dev/null || true
    scontrol shutdown >/dev/null 2>&1 || true
  fi
  local pidfile
  for pidfile in "$dir/slurmd.pid" "$dir/slurmctld.pid"; do
    if ! wait_until 30 pid_gone "$pidfile"; then
      kill -TERM "$(cat "$pidfile")" 2>/dev/null || true
      wait_until 15 pid_gone "$pidfile" || kill -KILL "$(cat "$pidfile")" 2>/dev/null || true
    fi
  done
  if pid_alive "$dir/munge/munged.pid"; then
    munged --stop --socket="$dir/munge/socket" >/dev/null 2>&1 ||
      kill -TERM "$(cat "$dir/munge/munged.pid")" 2>/dev/null || true
    wait_until 15 pid_gone "$dir/munge/munged.pid" ||
      kill -KILL "$(cat "$dir/munge/munged.pid")" 2>/dev/null || true
  fi
  for pidfile in "$dir/slurmd.pid" "$dir/slurmctld.pid" "$dir/munge/munged.pid"; do
    pid_gone "$pidfile" || die "the daemon of $pidfile is still running"
  done
}

case "$what" in
  start) start ;;
  stop) stop ;;
  *) die "usage: slurm_one_node.sh start|stop DIR" ;;
esac
