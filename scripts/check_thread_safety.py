#!/usr/bin/env python3
"""Checks the lock annotations of every library and test source with clang.

The build uses g++, which ignores GUARDED_BY, REQUIRES and the other
annotations of base/thread_annotations.h. This script reruns each compile
command of the library (the target varnelo_static) in the build's
compile_commands.json, and each of the tests of the library's folders
(the targets FOLDER_tests), under clang++-14 with -fsyntax-only
-Wthread-safety, keeping only the include folders, the defines, the
language standard and the project's warning flags, so that clang's own
warnings (unused constants that g++ does not report, say) fail the landing
as g++'s do. The rest are
g++'s or the sanitizers' flags and change nothing the analysis looks at. In
a unity build a batch is checked in one run, as g++ compiles it: its
preprocessed text is analysed with the line markers that enter and leave
each of its sources made plain file names, so that clang takes every
source for the main file and reports its unused names as it would for the
source alone (an included file's it does not report, as little as a
header's). The shared headers are then read and analysed once per batch
rather than once per source, a quarter of the cost. A test's batch is
checked as the library's are: a test that reads a guarded member without
its mutex races as the library would.

Before the sources, a planted violation (a guarded member written without
its mutex) must fail under the same flags: that shows the annotation
macros expand to clang's attributes and the analysis is on; and so must a
planted unused constant, which shows the warning flags reach clang.

A preprocessed text that passed before (same clang, same flags) is not
analysed again: BUILD_DIR/thread_safety_passed keeps one empty file per
pass, named by the hash of both.

A build that compiles with clang and -Wthread-safety checks the
annotations as it compiles; for it, --self-test runs only the planted
violation and the planted unused constant, each under the build's own
compile command of a library batch and of a test batch (the compiler and
every flag as they stand, syntax only): that shows the build's flags reach
its compiler, and nothing else is checked.

With --shard I/N only the I-th of N shares of the batches and lone
sources is checked, so that ctest can run the check as N entries beside
the rest. The shares are balanced by cost (a batch goes to the share that
costs least so far, the dearest batch first), so that no entry takes much
longer than another; a batch costs what its shared headers cost
(kBatchCost sources' worth) and its sources.

Exit status: 0 when every source passes; 1 when one fails (its diagnostics
are printed) or the planted violation passes; 2 when the compile database
is missing or names no source; 77 when clang++-14 is not installed (ctest
reports the test as skipped).

Usage: check_thread_safety.py BUILD_DIR [--jobs N] [--shard I/N] [--clang PATH]
       check_thread_safety.py BUILD_DIR --self-test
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
import tempfile

kSkip = 77
kClang = "clang++-14"
kAnalysisFlags = ["-fsyntax-only", "-Wthread-safety", "-Werror",
                  "-Wno-unknown-warning-option"]
# The library target whose compile commands are checked.
kLibraryObjects = "varnelo_static.dir"
# The test targets of the library's folders (src/CMakeFiles/FOLDER_tests.dir).
kTestObjects = re.compile(r"(^|/)src/CMakeFiles/\w+_tests\.dir/")
# What a batch or lone source costs beyond its sources, in sources: the
# headers it reads and analyses once (measured: a batch of 32 sources takes
# about twice as long as a lone one).
kBatchCost = 32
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


# Flags of a compile command that name its output or its dependency file,
# with their values; a syntax check writes neither.
kOutputWithValue = {"-o", "-MF", "-MT", "-MQ"}
kOutputFlags = {"-c", "-MD", "-MMD"}


def BuildCommand(entry):
    """The build's own compile command of `entry`, checking syntax only.

    The compiler and every flag stay; the output, the dependency file and
    the source go, so that a source on standard input can be checked.
    """
    words = CommandWords(entry)
    kept = []
    i = 0
    while i < len(words) - 1:  # the last word is the source
        word = words[i]
        if word in kOutputWithValue:
            i += 2
            continue
        if word not in kOutputFlags:
            kept.append(word)
        i += 1
    return kept + ["-fsyntax-only", entry["file"]]


def PlantedFails(clang, entry, source, diagnostic, command=None):
    """True when the check rejects `source` with `diagnostic`.

    `command` (a compile command ending with its source) replaces the
    check's own clang command for `entry`.
    """
    if command is None:
        command = ClangCommand(clang, entry)
    command = command[:-1] + ["-x", "c++", "-"]
    result = subprocess.run(command, cwd=entry.get("directory", "."),
                            input=source, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    return result.returncode != 0 and diagnostic in result.stdout


# A line marker of preprocessed text: line, file name, flags ("1" enters
# an included file, "2" returns to the including one).
kLineMarker = re.compile(rb'^# (\d+) "([^"\n]*)"((?: \d)*)$', re.MULTILINE)


def AsMainFiles(text, members):
    """`text`, a batch's preprocessed text, with its `members` as main files.

    The markers that enter a member from the batch file and that return
    from it to the batch file lose their flags. A marker without flags only
    renames the current file, so each member's code counts as the main
    file's; the headers a member includes are entered and left as before
    and stay included files. A member that is entered other than from the
    batch file itself (included by another source) keeps its markers.
    """
    names = {member.encode() for member in members}
    depth = 0
    in_member = False

    def Rewrite(match):
        nonlocal depth, in_member
        line, name, flags = match.group(1), match.group(2), match.group(3).split()
        plain = b'# ' + line + b' "' + name + b'"'
        if b"1" in flags:
            depth += 1
            if depth == 1 and name in names:
                in_member = True
                return plain
        elif b"2" in flags:
            depth -= 1
            if depth == 0 and in_member:
                in_member = False
                return plain
        return match.group(0)

    return kLineMarker.sub(Rewrite, text)


def PlantedBatchFails(clang, entry, source, diagnostic):
    """True when a batch whose second member is `source` fails as it should.

    The batch is checked as the library's batches are (Check), which shows
    that the rewritten line markers make a member's unused names reported.
    """
    with tempfile.TemporaryDirectory() as folder:
        members = [os.path.join(folder, name) for name in ("a.cc", "b.cc")]
        with open(members[0], "w") as f:
            f.write("int PlantedUsed() { return 0; }\n")
        with open(members[1], "w") as f:
            f.write(source)
        batch = os.path.join(folder, "batch.cxx")
        with open(batch, "w") as f:
            f.write("".join(f'#include "{m}"\n' for m in members))
        passed, output, _ = Check("", ClangCommand(clang, dict(entry, file=batch)),
                                  entry.get("directory", "."), folder, members)
    return not passed and diagnostic in output


def Check(clang_version, command, directory, cache_dir, members=None):
    """Returns (passed, diagnostics, key) for one source or unity batch.

    `members` are the sources of a batch, None for a lone source. The text
    is preprocessed first; a preprocessed text that passed before under the
    same clang and flags is not analysed again, so that a rerun costs the
    preprocessing of each file and the analysis of the changed ones only.
    """
    preprocess = command[:-1] + ["-E", command[-1]]
    preprocess.remove("-fsyntax-only")
    text = subprocess.run(preprocess, cwd=directory, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    if text.returncode != 0:
        return False, text.stderr.decode(errors="replace"), None
    if members is not None:
        text.stdout = AsMainFiles(text.stdout, members)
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
    """The sources to check, by path: (entry, members) each.

    The entries are those whose object belongs to the library target or to
    the test target of one of its folders. A unity batch is checked whole,
    as its path with the sources it includes (C sources left out, and in
    the library's batches the tests) as members; a source compiled alone
    has None as members. C sources (tracepoint providers) hold no lock
    annotations, and clang refuses them in C++ mode.
    """
    seen = {}
    for entry in database:
        path = os.path.realpath(os.path.join(entry.get("directory", ""),
                                             entry["file"]))
        target = ObjectOf(entry)
        tests = kTestObjects.search(target) is not None
        if kLibraryObjects not in target and not tests:
            continue

        def Checked(source):
            return source.endswith(".cc") and (
                tests or not source.endswith("_test.cc"))

        members = BatchMembers(path)
        if members is not None:
            members = [m for m in members if Checked(m)]
            if members:
                seen[path] = (entry, members)
            continue
        if Checked(path):
            seen[path] = (dict(entry, file=path), None)
    return seen


def SourceCount(sources):
    """How many source files `sources` checks."""
    return sum(1 if members is None else len(members)
               for _, members in sources.values())


def Shard(sources, shard):
    """The sources of shard "I/N", the I-th of N shares balanced by cost.

    The batches, dearest first (by path among equals), go each to the
    share that costs least so far (the lowest among equals): every
    entry computes the same shares from the same database.
    """
    index, count = (int(part) for part in shard.split("/"))
    if count < 1 or not 0 <= index < count:
        raise ValueError(f"bad shard {shard}")

    def Size(path):
        return kBatchCost + len(sources[path][1] or [path])

    loads = [0] * count
    mine = {}
    for path in sorted(sources, key=lambda p: (-Size(p), p)):
        share = loads.index(min(loads))
        loads[share] += Size(path)
        if share == index:
            mine[path] = sources[path]
    return mine


def SelfTest(sources):
    """Returns 0 when the build's own compiles reject both planted faults.

    One library batch and one test batch (or lone source) are tried, since
    the two kinds of target get their flags each.
    """
    library = [entry for entry, _ in sources.values()
               if kLibraryObjects in ObjectOf(entry)]
    tests = [entry for entry, _ in sources.values()
             if kTestObjects.search(ObjectOf(entry))]
    if not library or not tests:
        print("the compile database names no library or no test source")
        return 2
    for entry in (library[0], tests[0]):
        command = BuildCommand(entry)
        if not PlantedFails("", entry, kPlantedViolation,
                            "requires holding mutex 'mutex_'", command):
            print(f"a guarded member written without its mutex compiles "
                  f"under {ObjectOf(entry)}'s flags: the build does not "
                  "check the lock annotations")
            return 1
        if not PlantedFails("", entry, kPlantedWarning,
                            "unused variable 'kUnused'", command):
            print(f"an unused constant compiles under {ObjectOf(entry)}'s "
                  "flags: warnings are not errors")
            return 1
        print(f"{ObjectOf(entry)}: the build's flags reject both planted "
              "faults")
    return 0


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
    parser.add_argument("--self-test", action="store_true",
                        help="only show that the build's own compiles "
                             "reject the planted faults")
    args = parser.parse_args()

    clang = shutil.which(args.clang)
    if clang is None and not args.self_test:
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
    everything = Sources(database)
    if not everything:
        print(f"{database_path} names no source of the library")
        return 2
    if args.self_test:
        return SelfTest(everything)
    sources = Shard(everything, args.shard)
    if not sources:
        print(f"shard {args.shard} of {len(everything)} batches and lone "
              "sources is empty")
        return 0
    first = next(iter(sources.values()))[0]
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
    if not PlantedBatchFails(clang, first, kPlantedWarning,
                             "unused variable 'kUnused'"):
        print("an unused constant of a unity batch's source passes: its "
              "line markers do not make the source the main file")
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
                        entry.get("directory", "."), cache_dir, members): path
            for path, (entry, members) in sources.items()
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
    print(f"{len(sources) - len(failed)} of {len(sources)} batches and lone "
          f"sources ({SourceCount(sources)} sources) pass "
          f"{' '.join(kAnalysisFlags)} under {args.clang}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
