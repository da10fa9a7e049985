#!/usr/bin/env python3
"""Opens N connections that each start a long download and never read it, then waits.

Each one keeps a server-side request busy (blocked on a full socket), like an open event
stream or a big zip download does. Prints "ready" once all requests are sent."""
import socket
import sys
import time

host, port, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
conns = []
for _ in range(count):
    s = socket.create_connection((host, port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    conns.append(s)
print("ready", flush=True)
try:
    time.sleep(3600)
except KeyboardInterrupt:
    pass
