#!/usr/bin/env python3
"""Length of one background monitor cycle over 20 simulated boards, 5 of them unreachable.

Usage (root, for the board simulator): bench/device_monitor.py [path-to-binary] [cycles]
(default build/quelvane-webui, 3 cycles). Boards come from tests/support/boardsim in a private
state directory and subnet; everything is taken down at the end.

The monitor starts its first cycle when the program starts and then one on every 10-second
tick, or at once when a tick fell due during a cycle. A cycle ends when devices.json is
rewritten, so each cycle is measured from its start (process start, the tick, or the end of the
previous cycle, whichever is latest) to the next change of the file.
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BOARDSIM = os.path.join(ROOT, "tests/support/boardsim")
BOARDS, UNREACHABLE, INTERVAL = 20, 5, 10.0
SUBNET = "10.190.20"


def boardsim(env, *args, capture=False):
    return subprocess.run([BOARDSIM, *args], env=env, check=True, text=True,
                          stdout=subprocess.PIPE if capture else None).stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed_probe(env, host):
    # One probe of the same kind as the monitor's: BatchMode, accept-new, ConnectTimeout=3.
    start = time.perf_counter()
    subprocess.run([BOARDSIM, "client", "--", "ssh", "-o", "BatchMode=yes", "-o",
                    "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=3", "--",
                    f"root@{host}", "pgrep -x observe; python3 -c 'print(1)'; "
                    "/root/rp-fpga-project/observe --version"],
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/quelvane-webui")
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    if os.geteuid() != 0:
        sys.exit("device_monitor: needs root (board simulator)")
    work = tempfile.mkdtemp(prefix="qv-bench-monitor-")
    env = dict(os.environ, BOARDSIM_STATE=work + "/boardsim", BOARDSIM_SUBNET=SUBNET)
    server = None
    try:
        hosts = []
        t = time.perf_counter()
        for i in range(BOARDS):
            out = boardsim(env, "up", f"b{i:02d}", "--observe-version", "0.19.4", capture=True)
            hosts.append(dict(line.split("=", 1) for line in out.split())["BOARD_HOST"])
        print(f"{BOARDS} boards up in {time.perf_counter() - t:.0f} s")
        # Every fourth board unreachable: its link is down, so ssh waits for ConnectTimeout.
        cut = [i for i in range(BOARDS) if i % 4 == 3][:UNREACHABLE]
        for i in cut:
            boardsim(env, "cut", f"b{i:02d}")

        healthy = [timed_probe(env, hosts[i]) for i in range(BOARDS) if i not in cut][:5]
        dead = timed_probe(env, hosts[cut[0]])
        print(f"single probe: healthy median {statistics.median(healthy) * 1000:.0f} ms, "
              f"unreachable {dead:.2f} s")

        config = os.path.join(work, "config", "quelvane-webui")
        os.makedirs(config)
        devices = os.path.join(config, "devices.json")
        with open(devices, "w") as f:
            json.dump([{"host": h, "user": "root", "name": f"b{i:02d}"} for i, h in enumerate(hosts)],
                      f, indent=2)
        os.makedirs(os.path.join(work, "run"))
        with open(os.path.join(work, "run", "VERSION"), "w") as f:
            f.write("0.19.4\n")
        first = os.stat(devices).st_mtime_ns
        senv = dict(env, XDG_CONFIG_HOME=os.path.join(work, "config"),
                    QUELVANE_DATA_DIR=os.path.join(work, "data"), WEBUI_PORT=str(free_port()))
        senv.pop("AUTH_PASSWORD", None)
        anchor = time.perf_counter()
        server = subprocess.Popen([BOARDSIM, "client", "--", binary], env=senv,
                                  cwd=os.path.join(work, "run"), stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(work, "server.log"), "w"))
        lengths, start, tick, last = [], anchor, 0, first
        while len(lengths) < cycles:
            m = os.stat(devices).st_mtime_ns
            if m != last:
                end = time.perf_counter()
                last = m
                lengths.append(end - start)
                # The next cycle: on the next tick, or at once when ticks fell due meanwhile.
                due = anchor + (tick + 1) * INTERVAL
                if end < due:
                    start, tick = due, tick + 1
                else:
                    start, tick = end, int((end - anchor) // INTERVAL)
            time.sleep(0.005)
        with open(devices) as f:
            result = json.load(f)
        offline = sum(1 for d in result if d.get("status") == "offline")
        print(f"monitor cycle over {BOARDS} boards ({offline} offline): "
              + ", ".join(f"{x:.2f} s" for x in lengths)
              + f"; median {statistics.median(lengths):.2f} s")
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        subprocess.run([BOARDSIM, "down", "--all"], env=env)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
