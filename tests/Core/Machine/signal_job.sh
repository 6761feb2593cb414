#!/bin/sh
# Sends a signal to one process of a 3-process job and checks that the whole job ends
# with 128 + signal and the handler's message. Run from the worktree root after a build:
#   scripts/exec sh tests/Core/Machine/signal_job.sh
set -u
SRC=$(pwd)
BUILD=${VORNEL_BUILD:-$SRC/build}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat > "$WORK/job.cpp" <<'CPP'
#include "Core/Machine/Machine.hpp"
#include <mpi.h>
#include <unistd.h>
#include <fstream>
#include <string>
int main(int, char** argv)
{
    // MPI is not running yet: the machine starts it (and HYPRE).
    vornel::Machine machine(true, vornel::Verbosity::DEFAULT);
    std::ofstream(std::string(argv[1]) + "/pid." + std::to_string(vornel::Machine::getProcessId())) << getpid();
    MPI_Barrier(MPI_COMM_WORLD);
    for (;;) pause();
}
CPP
mpicxx -std=c++23 -O1 -I"$SRC" "$WORK/job.cpp" -o "$WORK/job" -L"$BUILD" -lvornel -Wl,-rpath,"$BUILD" || exit 1

fail=0
check() # signal expected-status expected-text [env...]
{
    sig=$1 want=$2 text=$3; shift 3
    rm -f "$WORK"/pid.*
    env "$@" mpirun -np 3 --oversubscribe "$WORK/job" "$WORK" >"$WORK/out" 2>"$WORK/err" &
    job=$!
    i=0
    while [ "$(ls "$WORK" | grep -c '^pid\.')" -lt 3 ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
    kill -"$sig" "$(cat "$WORK/pid.1")"
    wait $job
    got=$?
    if [ "$got" -eq "$want" ] && grep -q "$text" "$WORK/err"; then
        echo "ok: SIG$sig to rank 1 -> status $got"
    else
        echo "FAILED: SIG$sig to rank 1 -> status $got (want $want)"; cat "$WORK/err"; fail=1
    fi
}
check INT 130 "Caught signal. Bye."
check TERM 143 "Caught signal. Bye."
check SEGV 139 "Error: fatal signal"
check ABRT 134 "Error: fatal signal"
check INT 130 "Caught signal. Bye." VORNEL_NO_SIGNAL_HANDLER=1
exit $fail
