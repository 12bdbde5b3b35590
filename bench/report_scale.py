#!/usr/bin/env python3
"""The report at scale: wall time, peak memory, the records it counts and the
sizes of the page and the CSV for campaigns of 10^5 and 10^6 records
(results files of 10,000 records each, one in seven failed; each file a
batch of its own, its records stamped with its own time).

Usage: bench/report_scale.py [records...]   (default 100000 1000000; uses
build/tavrin-batch, or $TAVRIN_BINARY). Each size is measured twice: the
first report (the files read and imported into the history) and a second
one (the rows taken from the history). With --open, the page of each size
is opened in headless Chromium by bench/page_open.mjs as well (filtered by
its fragment: the time until the script is ready, the total it names).
"""
import os
import datetime
import random
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.environ.get("TAVRIN_BINARY", os.path.join(ROOT, "build", "tavrin-batch"))
PER_FILE = 10_000


def write_campaign(directory, records):
    rnd = random.Random(7)
    for f in range(max(1, records // PER_FILE)):
        # Each batch ran at a time of its own: a failure is known by its
        # expression, message and time, so files of one stamp would hold
        # the same failures over again.
        stamp = (datetime.datetime(2026, 12, 20, 23, 19, 13) +
                 datetime.timedelta(hours=f)).strftime("%Y-%m-%d %H:%M:%S")
        parts = []
        for i in range(min(PER_FILE, records - f * PER_FILE)):
            n = f * PER_FILE + i
            if n % 7:
                figures = ",".join('"%s":%.15g' % (k, rnd.gauss(0.3, 1)) for k in (
                    "sharpe_ratio", "annual_return", "annual_volatility", "max_drawdown",
                    "information_ratio", "turnover", "fitness", "total_return", "ic"))
                parts.append('{"status":"success","expression":"ts_rank(close, %d) * rank(volume / '
                             'ts_mean(volume, %d))","alpha_id":"A%07d","metrics":{%s,'
                             '"instrument_count":3000,"start_date":"2019-01-02","end_date":'
                             '"2024-12-31"},"time_cost":%.15g,"formatted_time":"1分2.55秒",'
                             '"timestamp":"%s"}'
                             % (n % 50 + 2, f + 3, n, figures, rnd.random() * 100, stamp))
            else:
                parts.append('{"status":"failed","expression":"ts_foo%d(close)","alpha_id":"",'
                             '"message":"因子模拟失败: 未知函数: ts_foo%d","time_cost":0,'
                             '"formatted_time":"0秒","timestamp":"%s"}'
                             % (n // 7 % 7, n // 7 % 7, stamp))
        with open(os.path.join(directory, "simulation_results-%d.json" % (1766300000 + f)),
                  "w", encoding="utf-8") as out:
            out.write("[" + ",\n".join(parts) + "]")


def measure(argv, cwd):
    """(wall seconds, peak RSS MiB, standard output) of argv, the peak from GNU
    time."""
    with tempfile.NamedTemporaryFile(mode="r") as peak:
        start = time.monotonic()
        run = subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", peak.name] + argv,
                             cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, text=True)
        wall = time.monotonic() - start
        return wall, int(peak.read().strip().splitlines()[-1]) / 1024, run.stdout


def records_counted(output):
    """The records the report says it holds ("共 N 条记录" / "Records: N")."""
    m = re.search(r"共 (\d+) 条记录|Records: (\d+)", output)
    return int(m.group(1) or m.group(2)) if m else -1


def main():
    args = [a for a in sys.argv[1:] if a != "--open"]
    sizes = [int(a) for a in args] or [100_000, 1_000_000]
    print("%-34s %9s %9s %9s %10s %10s" % ("report of", "wall", "peak", "records", "page", "csv"))
    for n in sizes:
        with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as work:
            result = os.path.join(work, "result")
            os.makedirs(result)
            write_campaign(result, n)
            for label in ("files (imported)", "history"):
                wall, mib, output = measure([BINARY, "report"], work)
                page = os.path.getsize(os.path.join(result, "report.html")) / 1e6
                csv = os.path.getsize(os.path.join(result, "report.csv")) / 1e6
                print("%-34s %8.2fs %6.0f MiB %9d %7.1f MB %7.1f MB"
                      % ("%d records, %s" % (n, label), wall, mib, records_counted(output), page,
                         csv), flush=True)
            if "--open" in sys.argv:
                subprocess.run(["node", os.path.join(ROOT, "bench", "page_open.mjs"),
                                os.path.join(result, "report.html")], check=False)


if __name__ == "__main__":
    main()
