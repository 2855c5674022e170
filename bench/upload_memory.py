#!/usr/bin/env python3
# Memory under concurrent slow uploads, two engine builds A B A B: 64 clients each declare
# a 200 MB STEP body, send 1.28 MB/s for 10 s, then leave. Per run: the engine's idle,
# peak and resident size 5 s after they left, and how many were put off with 503; then
# min and median of peak and of the size after, for each engine. Run it under taskset to
# give both engines the same cores (the engines are its children).
#
# Usage: python3 bench/upload_memory.py <engine A> <engine B> [runs] [-- engine arguments]
import socket, statistics, subprocess, sys, threading, time
from collections import Counter

args = sys.argv[1:]
extra = args[args.index('--') + 1:] if '--' in args else []
args = args[:args.index('--')] if '--' in args else args
engines, runs = args[:2], int(args[2]) if len(args) > 2 else 2
PORT = 8790


def start(engine):
    proc = subprocess.Popen([engine, str(PORT)] + extra, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):  # until it listens
        try:
            socket.create_connection(('127.0.0.1', PORT), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit(f'{engine} did not start')


def rss_mb(proc):
    with open(f'/proc/{proc.pid}/status') as status:
        for line in status:
            if line.startswith('VmRSS'):
                return int(line.split()[1]) // 1024
    return 0


def one_run(engine):
    proc = start(engine)
    time.sleep(0.5)
    idle = rss_mb(proc)
    stop = time.time() + 10
    answers = Counter()

    def client():
        s = socket.create_connection(('127.0.0.1', PORT))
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
        peak = max(peak, rss_mb(proc))
        time.sleep(0.2)
    time.sleep(5)
    after = rss_mb(proc)
    proc.kill()
    proc.wait()
    return idle, peak, after, dict(answers)


results = {e: [] for e in engines}
for run in range(runs):
    for engine in engines:
        idle, peak, after, answers = one_run(engine)
        results[engine].append((peak, after))
        print(f'run {run + 1} {engine}: idle {idle} MB, peak {peak} MB, 5 s after they left {after} MB, {answers}')
for engine in engines:
    peaks = [p for p, _ in results[engine]]
    afters = [a for _, a in results[engine]]
    print(f'{engine}: peak min {min(peaks)} median {statistics.median(peaks)} MB; '
          f'after min {min(afters)} median {statistics.median(afters)} MB')
