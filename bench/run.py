#!/usr/bin/env python3
"""Benchmark of tavrin-batch against the test platform on loopback.

Prints one table; every figure is the median of several runs.
Usage: bench/run.py [runs] [history]   (default 5; builds first with scripts/build.sh)
       history: only the rows of the history's start-up and --skip-done
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
E2E = os.path.join(BUILD, "tavrin-batch-e2e")
POLLS = 200
ENTRIES = 100_000
# The parallel row: a batch of BATCH entries of SIM_SECONDS each on a
# platform that admits CAPACITY simulations at once.
BATCH = 6
SIM_SECONDS = 8
CAPACITY = 3
SPACING = 3


REPORT_FILES = 50
REPORT_PER_FILE = 2000


def write_campaign(directory):
    """Results files of a campaign: figures in full precision, one in seven failed."""
    import random
    rnd = random.Random(7)
    for f in range(REPORT_FILES):
        records = []
        for i in range(REPORT_PER_FILE):
            ok = i % 7 != 0
            r = {"status": "success" if ok else "failed",
                 "expression": "ts_rank(close, %d) * rank(volume / ts_mean(volume, %d))" % (i % 50 + 2, f + 3),
                 "alpha_id": "A%07d" % (f * REPORT_PER_FILE + i) if ok else ""}
            if ok:
                r["metrics"] = {k: rnd.gauss(0.3, 1) for k in (
                    "sharpe_ratio", "annual_return", "annual_volatility", "max_drawdown",
                    "information_ratio", "turnover", "fitness", "total_return", "ic")}
                r["metrics"].update(instrument_count=3000, start_date="2019-01-02", end_date="2024-12-31")
            else:
                r["message"] = "因子模拟失败: 未知函数: ts_foo%d" % (i % 7)
            r.update(time_cost=rnd.random() * 100, formatted_time="1分2.55秒",
                     timestamp="2026-12-20 23:19:13")
            records.append(r)
        with open(os.path.join(directory, "simulation_results-%d.json" % (1766300000 + f)), "w") as out:
            json.dump(records, out, ensure_ascii=False, indent=2)


def measure(argv, cwd, env=None):
    """Runs argv; returns (wall seconds, cpu seconds, peak RSS KiB, status).

    The peak comes from GNU time, which starts the program from a small
    process of its own: a child forked from this (large) Python process
    would count Python's memory as its own peak.
    """
    with tempfile.NamedTemporaryFile(mode="r") as peak:
        start = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", peak.name] + argv,
                             cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - start
        kib = int(peak.read().strip().splitlines()[-1])
    return wall, usage.ru_utime + usage.ru_stime, kib, p.returncode


class Platform:
    def __init__(self):
        self.p = subprocess.Popen([os.path.join(BUILD, "tavrin-bench-platform")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.root = self.p.stdout.readline().strip().split("=", 1)[1]
        self.ca = self.p.stdout.readline().strip().split("=", 1)[1]

    def command(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def stats(self):
        return dict(kv.split("=") for kv in self.command("stats").split())

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


HISTORY_ROWS = 1_000_000
SKIP_ENTRIES = 10_000


def make_history(path, rows):
    """A history of one finished batch of `rows` successes of rank(close_<i>)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([os.path.join(BUILD, "tavrin-bench-history"), "make", path, str(rows)], check=True)


def fsyncs(argv, cwd, env):
    """Runs argv under strace; returns (fsync + fdatasync calls of every thread, status)."""
    with tempfile.NamedTemporaryFile(mode="r") as log:
        status = subprocess.run(["strace", "-f", "-qq", "-c", "-o", log.name,
                                 "-e", "trace=fsync,fdatasync"] + argv, cwd=cwd, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        calls = 0
        for line in log.read().splitlines():
            fields = line.split()
            if fields and fields[-1] in ("fsync", "fdatasync"):
                calls += int(fields[3])
    return calls, status


def history_rows(platform, env, work, runs):
    """The history's costs that grow with it: the start-up of a one-entry
    batch up to its first request (the login, refused at once by a closed
    port) beside a history of HISTORY_ROWS rows and an empty one, and
    --skip-done over SKIP_ENTRIES done entries (wall and fsyncs)."""
    rows = []
    closed = dict(os.environ, TAVRIN_API_ROOT="https://127.0.0.1:1")
    start = {}
    for name, history_rows in (("none", None), ("empty", 0), ("big", HISTORY_ROWS)):
        folder = os.path.join(work, "start-" + name)
        os.makedirs(folder)
        with open(os.path.join(folder, "account.json"), "w") as f:
            json.dump({"username": "bench", "password": "pw"}, f)
        with open(os.path.join(folder, "alphas.json"), "w") as f:
            json.dump([{"regular": "rank(close)"}], f)
        if history_rows is not None:
            make_history(os.path.join(folder, "result", "history.sqlite"), history_rows)
        walls = []
        for _ in range(runs):
            wall, _, _, status = measure([E2E], folder, closed)
            assert status == 1, status
            walls.append(wall)
        start[name] = statistics.median(walls)
        if name == "big":
            # The same after a process ended uncleanly (a mark left beside
            # the history): the whole file is checked, once.
            open(os.path.join(folder, "result", "history.sqlite.open-1-0"), "w").close()
            start["checked"], _, _, status = measure([E2E], folder, closed)
            assert status == 1, status
    rows.append(("start-up to the first request: no history / empty history",
                 "%.1f ms / %.1f ms" % (start["none"] * 1e3, start["empty"] * 1e3)))
    rows.append(("start-up to the first request, history of %d rows (goal <= 1.3x empty)"
                 % HISTORY_ROWS, "%.1f ms (%.2fx)" % (start["big"] * 1e3, start["big"] / start["empty"])))
    rows.append(("the same after an unclean end (the whole file checked, once)",
                 "%.0f ms" % (start["checked"] * 1e3)))

    # --skip-done: every entry of the list done before; each run in a fresh
    # copy of the folder (a run of one folder within one second waits for
    # the next second to name its results file).
    done = os.path.join(work, "skip")
    os.makedirs(done)
    with open(os.path.join(done, "account.json"), "w") as f:
        json.dump({"username": "bench", "password": "pw"}, f)
    with open(os.path.join(done, "alphas.json"), "w") as f:
        json.dump([{"regular": "rank(close_%d)" % i} for i in range(SKIP_ENTRIES)], f)
    make_history(os.path.join(done, "result", "history.sqlite"), SKIP_ENTRIES)
    walls, syncs = [], []
    for k in range(runs + 1):
        folder = os.path.join(work, "skip-%d" % k)
        shutil.copytree(done, folder)
        platform.command("script 0")
        if k == 0:
            calls, status = fsyncs([E2E, "--skip-done"], folder, env)
            syncs.append(calls)
        else:
            wall, _, _, status = measure([E2E, "--skip-done"], folder, env)
            walls.append(wall)
        assert status == 0, status
        assert int(platform.stats()["requests"]) == 1, "the login only"
    rows.append(("--skip-done over %d done entries: wall (goal <= 0.5 s) / fsyncs (goal <= 20)"
                 % SKIP_ENTRIES, "%.3f s / %d" % (statistics.median(walls), syncs[0])))
    return rows


def main():
    args = [a for a in sys.argv[1:] if a != "history"]
    runs = int(args[0]) if args else 5
    subprocess.run([os.path.join(ROOT, "scripts", "build.sh")], check=True)
    platform = Platform()
    env = dict(os.environ, TAVRIN_API_ROOT=platform.root, TAVRIN_CA_FILE=platform.ca)
    rows = []
    if "history" in sys.argv[1:]:
        with tempfile.TemporaryDirectory() as work:
            rows = history_rows(platform, env, work, runs)
        platform.close()
        print_rows(rows, runs)
        return
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "account.json"), "w") as f:
            json.dump({"username": "bench", "password": "pw"}, f)
        with open(os.path.join(work, "alphas.json"), "w") as f:
            json.dump([{"regular": "rank(close)", "settings": {"decay": 4}}], f)

        # 1. One expression, POLLS waits of 0 seconds.
        walls, cpus, rss, conns, reqs = [], [], [], [], []
        for _ in range(runs):
            platform.command(f"script {POLLS}")
            wall, cpu, peak, status = measure([E2E], work, env)
            assert status == 0, status
            s = platform.stats()
            walls.append(wall); cpus.append(cpu); rss.append(peak)
            conns.append(int(s["connections"])); reqs.append(int(s["requests"]))
        requests = int(statistics.median(reqs))
        program_wall = statistics.median(walls)
        rows.append(("program: one expression, %d waits (%d requests), wall" % (POLLS, requests),
                     "%.3f s" % program_wall))
        rows.append(("program: CPU time per request",
                     "%.1f µs" % (statistics.median(cpus) / requests * 1e6)))
        rows.append(("program: TCP/TLS connections per run", "%g" % statistics.median(conns)))
        rows.append(("program: peak resident memory of the run", "%.1f MiB" % (statistics.median(rss) / 1024)))

        # The same run with and without --retries 5, in turn, each in a
        # folder of its own: runs of one folder within one second wait for
        # the next second to name their results file.
        by_args = {(): ([], []), ("--retries", "5"): ([], [])}
        for k in range(runs):
            for args, (a_walls, a_cpus) in by_args.items():
                folder = tempfile.mkdtemp(dir=work)
                for name in ("account.json", "alphas.json"):
                    with open(os.path.join(work, name)) as f, open(os.path.join(folder, name), "w") as out:
                        out.write(f.read())
                platform.command(f"script {POLLS}")
                wall, cpu, _, status = measure([E2E] + list(args), folder, env)
                assert status == 0, status
                s = platform.stats()
                assert int(s["requests"]) == requests, s
                a_walls.append(wall); a_cpus.append(cpu)
        (n_walls, n_cpus), (r_walls, r_cpus) = by_args[()], by_args[("--retries", "5")]
        rows.append(("program: the same run with --retries 5, wall / CPU per request",
                     "%.3f s / %.1f µs (without: %.3f s / %.1f µs)"
                     % (statistics.median(r_walls), statistics.median(r_cpus) / requests * 1e6,
                        statistics.median(n_walls), statistics.median(n_cpus) / requests * 1e6)))

        # 2. The same requests by the curl command line, one invocation.
        body = ('{"type":"REGULAR","settings":{"instrumentType":"EQUITY","region":"USA",'
                '"universe":"TOP3000","delay":1,"decay":4,"truncation":0.05,"neutralization":"FAST",'
                '"pasteurization":"ON","unitHandling":"VERIFY","nanHandling":"ON",'
                '"language":"FASTEXPR","visualization":false},"regular":"rank(close)"}')
        common = ["-s", "--cacert", platform.ca, "-u", "bench:pw"]
        argv = (["curl"] + common + ["-d", "", platform.root + "/authentication", "--next"] + common +
                ["-H", "Content-Type: application/json", "-d", body, platform.root + "/simulations",
                 "--next"] + common + [platform.root + "/progress/1"] * (POLLS + 1) +
                [platform.root + "/alphas/B1"])
        curl_walls, curl_conns = [], []
        for _ in range(runs):
            platform.command(f"script {POLLS}")
            wall, _, _, status = measure(argv, work)
            assert status == 0, status
            s = platform.stats()
            assert int(s["requests"]) == requests, s
            curl_walls.append(wall); curl_conns.append(int(s["connections"]))
        curl_wall = statistics.median(curl_walls)
        rows.append(("curl: the same %d requests, one invocation, wall" % requests, "%.3f s" % curl_wall))
        rows.append(("curl: TCP/TLS connections", "%g" % statistics.median(curl_conns)))
        rows.append(("ratio program / curl (goal <= 1.2)", "%.2f" % (program_wall / curl_wall)))

        # 3. Loading a large alpha list, up to the failed login.
        big = os.path.join(work, "big")
        os.mkdir(big)
        with open(os.path.join(big, "account.json"), "w") as f:
            json.dump({"username": "bench", "password": "pw"}, f)
        path = os.path.join(big, "alphas.json")
        with open(path, "w") as f:
            json.dump([{"regular": "ts_rank(close_%d, %d) * -1" % (i, i % 20),
                        "settings": {"decay": i % 20, "truncation": 0.01 * (i % 9), "region": "USA"},
                        "type": "REGULAR"} for i in range(ENTRIES)], f, indent=2)
        mib = os.path.getsize(path) / (1 << 20)
        unreachable = dict(os.environ, TAVRIN_API_ROOT="https://127.0.0.1:1")
        load = [measure([E2E], big, unreachable) for _ in range(runs)]
        assert all(r[3] == 1 for r in load)
        py = [measure([sys.executable, "-c", "import json,sys; json.load(open(sys.argv[1]))", path], big)
              for _ in range(runs)]
        load_wall = statistics.median(r[0] for r in load)
        load_rss = statistics.median(r[2] for r in load) / 1024
        py_wall = statistics.median(r[0] for r in py)
        py_rss = statistics.median(r[2] for r in py) / 1024
        rows.append(("load %d entries (%.1f MiB), wall" % (ENTRIES, mib), "%.3f s" % load_wall))
        rows.append(("load: peak resident memory", "%.1f MiB" % load_rss))
        rows.append(("load: peak memory per MiB of input", "%.2f MiB" % (load_rss / mib)))
        rows.append(("python3 json.load of the same file, wall / peak", "%.3f s / %.1f MiB" % (py_wall, py_rss)))
        rows.append(("ratio program / python3 (wall, memory)", "%.2f, %.2f" % (load_wall / py_wall, load_rss / py_rss)))

        # 4. A 15 MiB figures answer (just under the 16 MiB cap): peak memory of the run.
        platform.command("bigfigures 15")
        big_runs = [measure([E2E], work, env) for _ in range(runs)]
        assert all(r[3] == 0 for r in big_runs)
        rows.append(("program: peak memory, 15 MiB figures answer",
                     "%.1f MiB" % (statistics.median(r[2] for r in big_runs) / 1024)))

        # 5. Trust stores: a hashed directory of the system's size (its
        # certificates and the test authority) against a one-certificate
        # file, and the system's bundle file read whole as before.
        store = os.path.join(work, "store")
        os.mkdir(store)
        for name in os.listdir("/etc/ssl/certs"):
            path = os.path.join("/etc/ssl/certs", name)
            if len(name) > 9 and name[8] == "." and os.path.islink(path):
                os.symlink(os.path.realpath(path), os.path.join(store, name))
        ca_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", platform.ca],
                                 capture_output=True, text=True, check=True).stdout.strip()
        os.symlink(platform.ca, os.path.join(store, ca_hash + ".0"))
        bundle = os.path.join(work, "bundle.pem")
        with open(bundle, "wb") as out:
            for part in ("/etc/ssl/certs/ca-certificates.crt", platform.ca):
                with open(part, "rb") as f:
                    out.write(f.read())
        def cpu_with(ca):
            e = dict(env, TAVRIN_CA_FILE=ca)
            cpus = []
            for _ in range(runs):
                platform.command("script 0")
                _, cpu, _, status = measure([E2E], work, e)
                assert status == 0, status
                cpus.append(cpu)
            return statistics.median(cpus)
        one_cpu = cpu_with(platform.ca)
        dir_cpu = cpu_with(store)
        bundle_cpu = cpu_with(bundle)
        n_certs = len(os.listdir(store))
        rows.append(("CPU of a run, one-certificate file", "%.1f ms" % (one_cpu * 1e3)))
        rows.append(("CPU of a run, hashed directory of %d certificates (goal <= 1.2x)" % n_certs,
                     "%.1f ms (%.2fx)" % (dir_cpu * 1e3, dir_cpu / one_cpu)))
        rows.append(("CPU of a run, the same certificates as one bundle file",
                     "%.1f ms (%.2fx)" % (bundle_cpu * 1e3, bundle_cpu / one_cpu)))

        # 6. A batch at once against one at a time (one run each: they take
        # minutes).
        par = os.path.join(work, "parallel")
        os.mkdir(par)
        with open(os.path.join(par, "account.json"), "w") as f:
            json.dump({"username": "bench", "password": "pw"}, f)
        with open(os.path.join(par, "alphas.json"), "w") as f:
            json.dump([{"regular": "rank(close_%d)" % i} for i in range(BATCH)], f)
        platform.command("simulate %d %g" % (CAPACITY, SIM_SECONDS))
        one_wall, _, _, status = measure([E2E], par, env)
        assert status == 0, status
        platform.command("simulate %d %g" % (CAPACITY, SIM_SECONDS))
        par_wall, _, _, status = measure([E2E, "--parallel", str(CAPACITY)], par, env)
        assert status == 0, status
        s = platform.stats()
        # Ideal: submissions SPACING apart (and no more than CAPACITY at once),
        # each simulation its own time.
        starts = []
        for i in range(BATCH):
            t = i * SPACING if i == 0 else starts[-1] + SPACING
            if i >= CAPACITY:
                t = max(t, starts[i - CAPACITY] + SIM_SECONDS)
            starts.append(t)
        ideal = starts[-1] + SIM_SECONDS
        rows.append(("batch of %d x %g s, platform admits %d: one at a time, wall"
                     % (BATCH, SIM_SECONDS, CAPACITY), "%.1f s" % one_wall))
        rows.append(("same batch, --parallel %d, wall (ideal %.0f s)" % (CAPACITY, ideal),
                     "%.1f s" % par_wall))
        rows.append(("--parallel: most at once seen by the platform, 429s", "%s, %s"
                     % (s["maxactive"], s["refused"])))

        # The report of a campaign: REPORT_FILES results files of
        # REPORT_PER_FILE records each (goal: <= 3 s, <= 200 MiB, page <= 40 MB).
        camp = os.path.join(work, "campaign")
        os.makedirs(os.path.join(camp, "result"))
        write_campaign(os.path.join(camp, "result"))
        walls, rss = [], []
        for _ in range(runs):
            wall, _, kib, status = measure([os.path.join(BUILD, "tavrin-batch"), "report"], camp)
            assert status == 0, status
            walls.append(wall)
            rss.append(kib / 1024)
        page = os.path.getsize(os.path.join(camp, "result", "report.html")) / 1e6
        rows.append(("report of %d records in %d files: wall / peak / page"
                     % (REPORT_FILES * REPORT_PER_FILE, REPORT_FILES),
                     "%.2f s / %.0f MiB / %.1f MB" % (statistics.median(walls),
                                                      statistics.median(rss), page)))

        # The history: one step of a batch recorded durably against an
        # fdatasync'd line append in the same folder (what a step cost
        # before), and --skip-done's lookups over a large history.
        hist = []
        for k in range(runs):
            folder = os.path.join(work, "history-%d" % k)
            os.mkdir(folder)
            out = subprocess.run([os.path.join(BUILD, "tavrin-bench-history"), folder],
                                 capture_output=True, text=True, check=True).stdout
            hist.append({key: float(v) for key, v in (kv.split("=") for kv in out.split())})
        step = statistics.median(h["step_us"] for h in hist)
        append = statistics.median(h["append_us"] for h in hist)
        rows.append(("history: one step recorded durably", "%.0f µs" % step))
        rows.append(("journal-like fsync'd line append, same folder",
                     "%.0f µs (history %.2fx)" % (append, step / append)))
        rows.append(("--skip-done: 10,000 lookups over 100,000 rows",
                     "%.0f ms" % statistics.median(h["lookups_ms"] for h in hist)))
        rows += history_rows(platform, env, work, runs)

    platform.close()
    print_rows(rows, runs)


def print_rows(rows, runs):
    width = max(len(r[0]) for r in rows)
    print("\n%-*s  %s" % (width, "measure (median of %d runs)" % runs, "value"))
    print("-" * (width + 14))
    for name, value in rows:
        print("%-*s  %s" % (width, name, value))


if __name__ == "__main__":
    main()
