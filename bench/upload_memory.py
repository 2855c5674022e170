#!/usr/bin/env python3
# Memory under concurrent slow uploads: 64 clients each declare a 200 MB STEP body and send
# 1.28 MB/s for 10 s, then leave. Prints the engine's idle, peak and after-close resident
# size (the in-flight bound is --body-memory, a quarter of memory by default) and how many
# were put off with 503.
#
# Usage: python3 bench/upload_memory.py <engine> [engine arguments...]
import socket, subprocess, sys, threading, time
from collections import Counter

engine, extra = sys.argv[1], sys.argv[2:]
port = 8790
proc = subprocess.Popen([engine, str(port)] + extra, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1)


def rss_mb():
    with open(f'/proc/{proc.pid}/status') as status:
        for line in status:
            if line.startswith('VmRSS'):
                return int(line.split()[1]) // 1024
    return 0


idle = rss_mb()
stop = time.time() + 10
answers = Counter()


def client():
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'POST /step HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n')
    s.setblocking(False)
    chunk = b'x' * (128 * 1024)
    try:
        while time.time() < stop:
            try:
                s.send(chunk)
            except BlockingIOError:
                pass
            except OSError:
                answers['reset'] += 1
                return
            try:
                data = s.recv(200)
                if data:
                    answers[data.split(b'\r\n')[0].decode()] += 1
                    return
            except BlockingIOError:
                pass
            time.sleep(0.1)
        answers['left'] += 1
    finally:
        s.close()


clients = [threading.Thread(target=client) for _ in range(64)]
for c in clients:
    c.start()
peak = 0
while any(c.is_alive() for c in clients):
    peak = max(peak, rss_mb())
    time.sleep(0.2)
after = []
for _ in range(10):
    time.sleep(0.5)
    after.append(rss_mb())
print(f'idle {idle} MB, peak {peak} MB, after the clients left (0.5 s steps): {after}')
print(dict(answers))
proc.kill()
