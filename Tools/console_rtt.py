#!/usr/bin/python3
"""Round-trip time of a small exchange with the board's TCP console: sends an
empty line and waits for the prompt that answers it, COUNT times, and prints
the median and the 99th percentile.

    quorbilant-sim --usb off --serial /tmp/serial.log &
    Tools/console_rtt.py --port 8022 --count 1000
"""

import argparse
import socket
import statistics
import sys
import time

PROMPT = b"mirewind@quorbilant: \0"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8022)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--warmup", type=int, default=20)
    args = ap.parse_args()

    s = socket.create_connection((args.host, args.port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(5)
    buf = b""

    def wait_prompt():
        nonlocal buf
        while PROMPT not in buf:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("the board closed the connection")
            buf += chunk
        buf = buf[buf.index(PROMPT) + len(PROMPT):]

    # The greeting log line, then a settled console.
    time.sleep(0.5)
    samples = []
    for i in range(args.warmup + args.count):
        t0 = time.perf_counter()
        s.sendall(b"\r")
        wait_prompt()
        if i >= args.warmup:
            samples.append(time.perf_counter() - t0)
    s.close()
    samples.sort()
    p99 = samples[min(len(samples) - 1, int(round(0.99 * len(samples))) - 1)]
    print(f"exchanges: {len(samples)}")
    print(f"median: {statistics.median(samples) * 1e3:.3f} ms")
    print(f"p99: {p99 * 1e3:.3f} ms")
    print(f"min: {samples[0] * 1e3:.3f} ms  max: {samples[-1] * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
