#!/usr/bin/env python3
"""Runs the documented examples and checks that each does what its text says.

    examples_test.py readme|man SOURCE_DIR BUILD_DIR

readme: every example of README.md that drives the stand-in: the window's
lines (`... make run  # what happens`), run through ttsprobe-convert, the
window's conversion without the window, with the same environment, and the
ttsprobe-check commands. man: every line of EXAMPLES in
check/ttsprobe-check.1.

Each example found in the document must have an entry in the table below,
and each entry must be found in the document, so that an example cannot be
added or changed without being run here. Examples that need a display (the
screenshots) are listed as such and not run. Exit status 0 when every
example did what it says, 1 otherwise.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave

DEFAULT_TEXT = "晓看天色暮看云，行也思君，坐也思君。"


def normal(command):
    return " ".join(command.split())


# ---- finding the examples


def readme_examples(text):
    """The stand-in and checker commands of the README, blanks normalised."""
    found = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("    ") and ("make run" in line or "ttsprobe-check" in line):
            command = line.strip()
            if command.startswith("make run") or command.startswith("make test"):
                i += 1
                continue  # the set-up commands
            while command.endswith("\\"):
                i += 1
                command = command[:-1] + " " + lines[i].strip()
            found.append(normal(command.removeprefix("$ ")))
        i += 1
    # Inline commands: a code span that runs the checker or sets the
    # stand-in's variables, possibly broken over lines.
    for span in re.findall(r"`([^`]+)`", text):
        span = normal(span)
        if re.match(r"^(TTSCLIENT_\w+=\S+ )+\S", span) or re.match(
            r"^(build/bin/)?ttsprobe-check --", span
        ) or span.startswith("xvfb-run ") or span.startswith("chromium "):
            found.append(span)
    return found


def man_examples(text):
    block = re.search(r"^\.SH EXAMPLES\n\.nf\n(.*?)^\.fi", text, re.S | re.M)
    if not block:
        return []
    return [normal(line.replace("\\-", "-")) for line in block.group(1).splitlines() if line.strip()]


# ---- running them


class Runner:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.failures = []
        self.folders = []

    def fail(self, example, why):
        self.failures.append(f"{example}\n    {why}")

    def scratch(self):
        folder = tempfile.mkdtemp(prefix="ttsprobe-examples-")
        self.folders.append(folder)
        # "build/bin/..." as the README writes it, from the scratch folder.
        os.symlink(self.build, os.path.join(folder, "build"))
        return folder

    def environment(self, folder):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TTSCLIENT_")}
        env["PATH"] = os.path.join(self.build, "bin") + os.pathsep + env.get("PATH", "")
        env["XDG_RUNTIME_DIR"] = folder  # session slots of this run's own
        env["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
        env["LC_ALL"] = "C.UTF-8"
        env.pop("TTSPROBE_APPID", None)
        env.pop("TTSPROBE_LIBRARY", None)
        return env

    def shell(self, command, folder):
        return subprocess.run(
            ["sh", "-c", command],
            cwd=folder,
            env=self.environment(folder),
            capture_output=True,
            text=True,
            timeout=240,
        )

    def convert(self, assignments, folder, out):
        """The window's conversion of its default text under `assignments`."""
        with open(os.path.join(folder, "text.txt"), "w", encoding="utf-8") as f:
            f.write(DEFAULT_TEXT)
        command = f"{assignments} ttsprobe-convert text.txt {out}"
        return self.shell(command, folder)


def samples(path):
    with wave.open(path, "rb") as w:
        data = w.readframes(w.getnframes())
    return [int.from_bytes(data[i : i + 2], "little", signed=True) for i in range(0, len(data), 2)]


def window_example(runner, example):
    """`ENV... make run  # what happens`, headless."""
    command, _, says = example.partition("#")
    assignments = command.replace("make run", "").strip()
    folder = runner.scratch()
    clean = runner.convert("", folder, "clean.wav")
    if clean.returncode != 0:
        runner.fail(example, "the clean conversion failed: " + clean.stderr)
        return
    run = runner.convert(assignments, folder, "tmp.wav")
    quoted = re.search(r'"([^"]+)"', says)
    if quoted:
        if run.returncode == 0 or quoted.group(1) not in run.stderr:
            runner.fail(example, f"expected the message {quoted.group(1)!r}, got exit "
                        f"{run.returncode}: {run.stderr.strip()!r}")
        return
    if run.returncode != 0:
        runner.fail(example, "the conversion failed: " + run.stderr.strip())
        return
    got, want = samples(os.path.join(folder, "tmp.wav")), samples(os.path.join(folder, "clean.wav"))
    if "gap of silence" in says:
        differ = [i for i in range(min(len(got), len(want))) if got[i] != want[i]]
        if len(got) != len(want) or not differ:
            runner.fail(example, "no gap: the sound is the clean one")
        elif any(got[i] != 0 for i in range(differ[0], differ[-1] + 1)):
            runner.fail(example, "what differs from the clean sound is not silence")
        elif differ[-1] - differ[0] + 1 > 8000:
            runner.fail(example, "the gap is longer than one 500 ms block")
    elif got != want:
        runner.fail(example, "the sound differs from the clean conversion's")


def check_example(runner, example, expect):
    """A ttsprobe-check command; `expect(result, folder)` returns a problem or None."""
    folder = runner.scratch()
    for before in expect.get("before", []):
        runner.shell(before, folder)
    # "run": what to run instead, for an example that cannot run as it is
    # written (a crontab line).
    run = runner.shell(expect.get("run", example), folder)
    problem = None
    if run.returncode != expect["exit"] and not (
        "or_exit" in expect and run.returncode == expect["or_exit"]
    ):
        problem = f"exit {run.returncode}, expected {expect['exit']}: {run.stderr.strip()[:400]}"
    for needle in expect.get("says", []):
        if problem is None and needle not in run.stdout:
            problem = f"no {needle!r} in its output:\n{run.stdout[-800:]}"
    if problem is None and "check" in expect:
        problem = expect["check"](run, folder)
    if problem:
        runner.fail(example, problem)


def files(*names):
    def check(_, folder):
        missing = [n for n in names if not os.path.exists(os.path.join(folder, n))]
        return f"missing {', '.join(missing)}" if missing else None

    return check


def first_table(lines):
    """Case and speaker of each row of the run table: the lines after the
    header up to the first blank one."""
    rows, started = [], False
    for line in lines:
        fields = line.split()
        if not fields:
            if started:
                break
            continue
        if fields[0] == "case":
            started = True
        elif started:
            rows.append(tuple(fields[:2]))
    return rows


def table_like_readme(readme):
    """The run table of the README's first checker example, case and speaker."""
    after = readme.split("$ build/bin/ttsprobe-check", 1)[1].split("\n")
    shown = first_table([line for line in after if line.startswith("    ") or not line.strip()])

    def check(run, _):
        got = first_table(run.stdout.split("\n"))
        return None if got == shown and shown else f"rows {got}, the README shows {shown}"

    return check


DISPLAY = {"needs a display"}


def metrics_up(_, folder):
    """The probe's Prometheus file, written whole, saying the library is up."""
    path = os.path.join(folder, "ttsprobe.prom")
    if not os.path.exists(path) or os.path.exists(path + ".tmp"):
        return "no ttsprobe.prom, or its .tmp left behind"
    with open(path, encoding="utf-8") as f:
        if "ttsprobe_up 1" not in f.read().split("\n"):
            return "ttsprobe.prom does not say ttsprobe_up 1"
    return None


def expectations(readme):
    gate = {"exit": 1, "says": ["over the 250 ms gate", "0 passed"]}
    return {
        "readme": {
            "build/bin/ttsprobe-check --voice xiaoyan,xujiu --repeat 2 --json report.json "
            "'今天是2024年3月15日。' '好'": {
                "exit": 0,
                "says": ["8 runs: 8 passed, 0 failed"],
                "check": lambda run, folder: files("report.json")(run, folder)
                or table_like_readme(readme)(run, folder),
            },
            'TTSCLIENT_FAULTS="TtsAudioGet@1=10162" build/bin/ttsprobe-check --voice xiaoyan': {
                "exit": 1,
                "says": ["读取语音失败码:10162 (synthesis failed)"],
            },
            "TTSCLIENT_SERVICE=online build/bin/ttsprobe-check --voice xiaoyan --max-first-audio 250": gate,
            "TTSCLIENT_SERVICE=online,sessions=1 build/bin/ttsprobe-check --voice xiaoyan "
            "--repeat 2 --jobs 2": {
                "exit": 1,
                "says": ["启动合成,错误码:10135 (too many sessions)", "1 passed, 1 failed"],
            },
            "TTSCLIENT_SERVICE=online ttsprobe-check --voice xiaoyan,xujiu --max-first-audio 250 "
            "--out-dir out --html report.html 今天是2024年3月15日。": {
                "exit": 1,
                "says": ["2 runs: 0 passed, 2 failed", "over the 250 ms gate"],
                "check": files("report.html", "out"),
            },
            # The CI example: a shard job (K from the matrix), and the merge
            # job over the four shards' downloaded artefacts.
            "build/bin/ttsprobe-check --corpus builtin --contract --shard $K/4 --out-dir out-$K "
            "--json shard-$K.json --quiet": {
                # shard 1, which also runs the contract checks
                "run": "K=1; build/bin/ttsprobe-check --corpus builtin --contract --shard $K/4 "
                "--out-dir out-$K --json shard-$K.json --quiet",
                "exit": 0,
                "says": ["25 runs: 25 passed, 0 failed", "16 of 16 checks passed"],
                "check": files("shard-1.json", "out-1"),
            },
            'build/bin/ttsprobe-check "$@" --json all.json --junit all.xml --html all.html': {
                "before": [
                    "for K in 1 2 3 4; do mkdir -p shards/shard-$K && cd shards/shard-$K && "
                    "../../build/bin/ttsprobe-check --voice xiaoyan --shard $K/4 --out-dir out-$K "
                    "--json shard-$K.json --quiet 一 二 三 四 五 && cd ../..; done"
                ],
                "run": 'set --; for f in shards/shard-*/shard-*.json; do set -- "$@" --from "$f"; done; '
                'build/bin/ttsprobe-check "$@" --json all.json --junit all.xml --html all.html',
                "exit": 0,
                "says": ["5 runs: 5 passed, 0 failed"],
                "check": files("all.json", "all.xml", "all.html"),
            },
            # The crontab line's command, its file in the scratch folder.
            "*/5 * * * * ttsprobe-check --quiet --voice xiaoyan --metrics "
            "/var/lib/prometheus/node-exporter/ttsprobe.prom >/dev/null 2>&1": {
                "run": "ttsprobe-check --quiet --voice xiaoyan --metrics ttsprobe.prom",
                "exit": 0,
                "check": metrics_up,
            },
            "xvfb-run -a env QT_QPA_PLATFORM=xcb build/bin/ttsprobe-screenshot data/screenshot.png": DISPLAY,
            "chromium --headless --screenshot --window-size=1100,2100": DISPLAY,
        },
        "man": {
            "ttsprobe-check --corpus builtin --json report.json --junit junit.xml": {
                "exit": 0,
                "check": files("report.json", "junit.xml"),
            },
            "ttsprobe-check --contract": {"exit": 0, "says": ["16 of 16 checks passed"]},
            "ttsprobe-check --voice xiaoyan --repeat 10 --json old.json": {
                "exit": 0,
                "says": ["10 runs: 10 passed, 0 failed"],
                "check": files("old.json"),
            },
            # The comparison itself: a busy machine may make it find a
            # regression (exit 1); it never fails to run (exit 2).
            "ttsprobe-check --voice xiaoyan --repeat 10 --baseline old.json": {
                "before": ["ttsprobe-check --voice xiaoyan --repeat 10 --json old.json"],
                "exit": 0,
                "or_exit": 1,
                "says": ["10 runs: 10 passed, 0 failed"],
            },
            'TTSCLIENT_SERVICE=online TTSCLIENT_FAULTS="TtsAudioGet@3=10162" ttsprobe-check --voice xiaoyan': {
                "exit": 1,
                "says": ["读取语音失败码:10162 (synthesis failed)"],
            },
            "TTSCLIENT_SERVICE=online ttsprobe-check --voice xiaoyan --max-first-audio 250": gate,
            "ttsprobe-check --explain 10125": {"exit": 0, "says": ["unknown voice"]},
            "ttsprobe-check --corpus builtin --shard 2/4 --out-dir out --json shard-2.json": {
                "exit": 0,
                "says": ["25 runs: 25 passed, 0 failed"],
                "check": files("shard-2.json", "out"),
            },
            "ttsprobe-check --from shard-1.json --from shard-2.json --from shard-3.json "
            "--from shard-4.json --json all.json --junit all.xml --html all.html": {
                "before": [
                    "for K in 1 2 3 4; do ttsprobe-check --voice xiaoyan --shard $K/4 "
                    "--json shard-$K.json --quiet 一 二 三 四 五; done"
                ],
                "exit": 0,
                "says": ["5 runs: 5 passed, 0 failed"],
                "check": files("all.json", "all.xml", "all.html"),
            },
        },
    }


def main(argv):
    if len(argv) != 4 or argv[1] not in ("readme", "man"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    which, source, build = argv[1:]
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    if which == "readme":
        documented = readme_examples(readme)
    else:
        with open(os.path.join(source, "check", "ttsprobe-check.1"), encoding="utf-8") as f:
            documented = man_examples(f.read())
    table = expectations(readme)[which]
    runner = Runner(build)
    if not documented:
        runner.fail(which, "no examples found")
    window = [e for e in documented if "make run" in e]
    others = [e for e in documented if "make run" not in e]
    for example in others:
        if example not in table:
            runner.fail(example, "an example this test does not know: add it to its table")
    for example in table:
        if example not in others:
            runner.fail(example, "no longer in the document: remove it from the table")
    for example in window:
        print("window:", example, flush=True)
        window_example(runner, example)
    for example in others:
        expect = table.get(example)
        if expect is None or expect is DISPLAY:
            continue
        print("run:", example, flush=True)
        check_example(runner, example, expect)
    for folder in runner.folders:
        shutil.rmtree(folder, ignore_errors=True)
    for failure in runner.failures:
        print("FAILED:", failure)
    print(f"{len(documented)} examples, {len(runner.failures)} failed")
    return 1 if runner.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
