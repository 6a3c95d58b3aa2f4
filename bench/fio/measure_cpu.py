#!/usr/bin/env python3
"""Runs a command and writes what it and the cluster's process spent:

  measure_cpu.py CLUSTER_PID OUT COMMAND...

OUT gets KEY=VALUE lines: client_cpu_us (user and system time of the
command's process, every thread, from wait4), cluster_cpu_us (the run
time of the cluster's threads over the same stretch, from
/proc/PID/task/*/schedstat) and wall_s. Exits with the command's status.
"""
import os
import subprocess
import sys
import time


def cluster_cpu_ns(pid):
    total = 0
    task_dir = f"/proc/{pid}/task"
    for task in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return total


def main():
    cluster_pid, out, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    cluster_before = cluster_cpu_ns(cluster_pid)
    start = time.monotonic()
    child = subprocess.Popen(command)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    cluster_after = cluster_cpu_ns(cluster_pid)
    with open(out, "w") as f:
        f.write(f"client_cpu_us={(usage.ru_utime + usage.ru_stime) * 1e6:.0f}\n")
        f.write(f"cluster_cpu_us={(cluster_after - cluster_before) / 1e3:.0f}\n")
        f.write(f"wall_s={wall:.3f}\n")
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
