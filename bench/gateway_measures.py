"""What the gateway's benchmarks share: free loopback ports, a process's CPU time, the
gateway's times as seconds since the epoch, and percentiles."""

import calendar
import os
import socket
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


_epoch_of_second = {}


def epoch_of(text):
    """"2026-12-31T14:00:00.123Z" as seconds since the epoch."""
    second = text[:19]
    base = _epoch_of_second.get(second)
    if base is None:
        base = calendar.timegm(time.strptime(second, "%Y-%m-%dT%H:%M:%S"))
        _epoch_of_second[second] = base
    return base + int(text[20:23]) / 1000
