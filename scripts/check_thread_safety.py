#!/usr/bin/env python3
"""Checks the lock annotations of every library source with clang.

The build uses g++, which ignores GUARDED_BY, REQUIRES and the other
annotations of base/thread_annotations.h. This script reruns each compile
command of the library (the target varnelo_static) in the build's
compile_commands.json under clang++-14 with -fsyntax-only -Wthread-safety,
keeping only the include folders, the defines, the language standard and
the project's warning flags, so that clang's own warnings (unused constants
that g++ does not report, say) fail the landing as g++'s do. The rest are
g++'s or the sanitizers' flags and change nothing the analysis looks at. In
a unity build each source of a batch is checked alone with the batch's
flags. The tests (*_test.cc) are left out: a test's locking is
the library's, exercised, and the tests' heavy headers would double the
cost of a cold run on a small machine.

Before the sources, a planted violation (a guarded member written without
its mutex) must fail under the same flags: that shows the annotation
macros expand to clang's attributes and the analysis is on; and so must a
planted unused constant, which shows the warning flags reach clang.

A preprocessed text that passed before (same clang, same flags) is not
analysed again: BUILD_DIR/thread_safety_passed keeps one empty file per
pass, named by the hash of both.

With --shard I/N only every N-th source from the I-th on (in the order of
their paths) is checked, so that ctest can run the check as N entries
beside the rest.

Exit status: 0 when every file passes; 1 when one fails (its diagnostics
are printed) or the planted violation passes; 2 when the compile database
is missing or names no source; 77 when clang++-14 is not installed (ctest
reports the test as skipped).

Usage: check_thread_safety.py BUILD_DIR [--jobs N] [--shard I/N] [--clang PATH]
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

kSkip = 77
kClang = "clang++-14"
kAnalysisFlags = ["-fsyntax-only", "-Wthread-safety", "-Werror",
                  "-Wno-unknown-warning-option"]
# The library target whose compile commands are checked.
kLibraryObjects = "varnelo_static.dir"
# Flags that take their value as the next argument and are kept with it.
kKeptWithValue = {"-I", "-isystem", "-iquote", "-idirafter", "-D", "-U"}
kKeptPrefixes = ("-I", "-D", "-U", "-std=", "-isystem", "-iquote",
                 "-idirafter", "-W")


def CommandWords(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def ClangCommand(clang, entry):
    """The clang command for one database entry: kept flags and the file."""
    words = CommandWords(entry)[1:]  # drop the compiler
    kept = []
    i = 0
    while i < len(words):
        word = words[i]
        if word in kKeptWithValue and i + 1 < len(words):
            kept += [word, words[i + 1]]
            i += 2
            continue
        if word.startswith(kKeptPrefixes):
            kept.append(word)
        i += 1
    return [clang] + kept + kAnalysisFlags + [entry["file"]]


kPlantedViolation = r"""
#include "base/thread_annotations.h"
#include "threads/mutex.h"
class Planted {
 public:
  void Write() { value_ = 1; }  // without mutex_: must not compile
 private:
  varnelo::Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
};
"""


# An unused constant, which g++ does not report and clang does under the
# project's warning flags.
kPlantedWarning = r"""
namespace {
constexpr int kUnused = 1;
}  // namespace
"""


def PlantedFails(clang, entry, source, diagnostic):
    """True when the check rejects `source` with `diagnostic`."""
    command = ClangCommand(clang, entry)[:-1] + ["-x", "c++", "-"]
    result = subprocess.run(command, cwd=entry.get("directory", "."),
                            input=source, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    return result.returncode != 0 and diagnostic in result.stdout


def Check(clang_version, command, directory, cache_dir):
    """Returns (passed, diagnostics) for one source.

    The source is preprocessed first; a preprocessed text that passed
    before under the same clang and flags is not analysed again, so that
    a rerun costs the preprocessing of each file and the analysis of the
    changed ones only.
    """
    preprocess = command[:-1] + ["-E", command[-1]]
    preprocess.remove("-fsyntax-only")
    text = subprocess.run(preprocess, cwd=directory, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    if text.returncode != 0:
        return False, text.stderr.decode(errors="replace"), None
    key = hashlib.sha256(
        "\0".join([clang_version] + command).encode() + b"\0" +
        text.stdout).hexdigest()
    if os.path.exists(os.path.join(cache_dir, key)):
        return True, "", key
    # Line markers in the text keep the diagnostics on the original files;
    # include folders and defines did their work in the preprocessing.
    analyse = ([command[0]] +
               [w for w in command if w.startswith(("-std=", "-W"))] +
               kAnalysisFlags + ["-x", "c++-cpp-output", "-"])
    result = subprocess.run(analyse, cwd=directory, input=text.stdout,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        return False, result.stdout.decode(errors="replace"), None
    open(os.path.join(cache_dir, key), "w").close()
    return True, "", key


def ObjectOf(entry):
    """The object file an entry of the database compiles to."""
    if "output" in entry:
        return entry["output"]
    words = CommandWords(entry)
    for i, word in enumerate(words[:-1]):
        if word == "-o":
            return words[i + 1]
    return ""


def BatchMembers(path):
    """The sources a unity batch of the build includes, or None."""
    if os.sep + "Unity" + os.sep not in path:
        return None
    with open(path) as f:
        return re.findall(r'^#include "(.+)"$', f.read(), re.MULTILINE)


def Sources(database):
    """The library's sources with their entries, each once, by path.

    The entries are those whose object belongs to the library target. A
    unity batch stands for its sources, each checked alone under the
    batch's flags: clang reports unused names of included files as little
    as those of headers.
    """
    seen = {}
    for entry in database:
        path = os.path.realpath(os.path.join(entry.get("directory", ""),
                                             entry["file"]))
        if kLibraryObjects not in ObjectOf(entry):
            continue
        members = BatchMembers(path)
        for source in members if members is not None else [path]:
            # C sources (tracepoint providers) hold no lock annotations,
            # and clang refuses them in C++ mode.
            if (not source.endswith(".cc") or source.endswith("_test.cc")
                    or source in seen):
                continue
            seen[source] = dict(entry, file=source)
    return seen


def Shard(sources, shard):
    """The sources of shard "I/N": every N-th path from the I-th on."""
    index, count = (int(part) for part in shard.split("/"))
    if count < 1 or not 0 <= index < count:
        raise ValueError(f"bad shard {shard}")
    return {path: sources[path] for path in sorted(sources)[index::count]}


def DefaultJobs():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--jobs", type=int, default=DefaultJobs())
    parser.add_argument("--clang", default=kClang)
    parser.add_argument("--shard", default="0/1")
    args = parser.parse_args()

    clang = shutil.which(args.clang)
    if clang is None:
        print(f"SKIP: {args.clang} is not installed "
              "(scripts/install-deps.sh installs clang-14)")
        return kSkip

    database_path = os.path.join(args.build_dir, "compile_commands.json")
    try:
        with open(database_path) as f:
            database = json.load(f)
    except (OSError, ValueError) as e:
        print(f"cannot read {database_path}: {e}")
        return 2
    sources = Shard(Sources(database), args.shard)
    if not sources:
        print(f"{database_path} names no source of the library")
        return 2
    first = next(iter(sources.values()))
    if not PlantedFails(clang, first, kPlantedViolation,
                        "requires holding mutex 'mutex_'"):
        print("a guarded member written without its mutex passes: the "
              "annotations of base/thread_annotations.h do not reach clang")
        return 1
    if not PlantedFails(clang, first, kPlantedWarning,
                        "unused variable 'kUnused'"):
        print("an unused constant passes: the project's warning flags do "
              "not reach clang")
        return 1

    # Passes of earlier runs of this shard; entries this run does not meet
    # are dropped.
    cache_dir = os.path.join(args.build_dir, "thread_safety_passed",
                             args.shard.replace("/", "of"))
    os.makedirs(cache_dir, exist_ok=True)
    clang_version = subprocess.run([clang, "--version"], stdout=subprocess.PIPE,
                                   text=True).stdout
    failed = []
    used = set()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {
            pool.submit(Check, clang_version, ClangCommand(clang, entry),
                        entry.get("directory", "."), cache_dir): path
            for path, entry in sources.items()
        }
        for future in concurrent.futures.as_completed(futures):
            passed, output, key = future.result()
            if passed:
                used.add(key)
            else:
                failed.append((futures[future], output))
    for name in os.listdir(cache_dir):
        if name not in used:
            os.remove(os.path.join(cache_dir, name))

    for path, output in sorted(failed):
        print(f"FAILED: {path}\n{output}")
    print(f"{len(sources) - len(failed)} of {len(sources)} sources pass "
          f"{' '.join(kAnalysisFlags)} under {args.clang}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
