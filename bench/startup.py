#!/usr/bin/env python3
"""Time from exec to a listening socket, and resident memory once idle, of the Web UI."""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

binary, port = sys.argv[1], int(sys.argv[2])
times, rss = [], []
for _ in range(10):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, XDG_CONFIG_HOME=tmp + "/config", QUELVANE_DATA_DIR=tmp + "/data",
                   WEBUI_PORT=str(port))
        start = time.perf_counter()
        proc = subprocess.Popen([binary], env=env, cwd=tmp, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.0005)
        times.append(time.perf_counter() - start)
        time.sleep(0.5)
        with open(f"/proc/{proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss.append(int(line.split()[1]))
        proc.terminate()
        proc.wait()
print(f"exec to listening: median {statistics.median(times) * 1000:.1f} ms "
      f"(min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f}, 10 runs)")
print(f"idle resident memory: median {statistics.median(rss) / 1024:.1f} MiB")
