"""The same trivial run through Python's subprocess.run, as a suite written in
Python would make it: standard input fed, both outputs captured.
Usage: python3 subprocess_run.py TRIVIAL [ROUNDS]"""
import statistics
import subprocess
import sys
import time

program = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
for _ in range(50):
    subprocess.run([program], input=b"", capture_output=True)
samples = []
for _ in range(rounds):
    start = time.perf_counter()
    subprocess.run([program], input=b"", capture_output=True)
    samples.append((time.perf_counter() - start) * 1e6)
print(f"python subprocess.run:    median {statistics.median(samples):.1f} us ({rounds} rounds)")
