#!/usr/bin/env python3
"""Reads a minidump file as the published format lays it out, checks it,
and prints what the tests compare as JSON.

Written from the format's description alone, sharing nothing with the
library's writer, so that a fault in the writer's layout shows up here.
Exits with status 1 and a reason on standard error for a file that breaks
the format.
"""

import json
import struct
import sys

STREAM_NAMES = {3: "threads", 4: "modules", 5: "memory", 6: "exception",
                7: "system", 15: "misc"}
CONTEXT_SIZE_AMD64 = 1232


class Malformed(Exception):
    pass


class Dump:
    def __init__(self, data):
        self.data = data
        self.end = 0  # the highest byte that a stream points at

    def take(self, offset, size, what):
        if offset < 0 or size < 0 or offset + size > len(self.data):
            raise Malformed("%s at %d+%d lies outside the file of %d bytes"
                            % (what, offset, size, len(self.data)))
        self.end = max(self.end, offset + size)
        return self.data[offset:offset + size]

    def unpack(self, fmt, offset, what):
        return struct.unpack(fmt, self.take(offset, struct.calcsize(fmt), what))

    def string(self, rva, what):
        (length,) = self.unpack("<I", rva, what)
        if length % 2:
            raise Malformed("%s has an odd byte length" % what)
        raw = self.take(rva + 4, length + 2, what)
        if raw[-2:] != b"\0\0":
            raise Malformed("%s is not terminated" % what)
        return raw[:-2].decode("utf-16-le")


def code_view_build_id(dump, rva, size):
    """The build id a module's CodeView record carries, in hex, or None.

    The record of an ELF module is the signature "LEpB" and the id's bytes.
    """
    if size == 0:
        return None
    record = dump.take(rva, size, "CodeView record")
    if record[:4] != b"LEpB":
        raise Malformed("CodeView record with signature %r" % record[:4])
    if size == 4:
        raise Malformed("ELF CodeView record without a build id")
    return record[4:].hex()


def read(data):
    dump = Dump(data)
    signature, version, count, directory_rva, _checksum, stamp, _flags = \
        dump.unpack("<IIIIIIQ", 0, "header")
    if signature != 0x504D444D:
        raise Malformed("no MDMP signature")
    if version & 0xFFFF != 0xA793:
        raise Malformed("version %#x" % version)
    if count == 0 or count > 64:
        raise Malformed("%d streams" % count)
    streams = {}
    for i in range(count):
        kind, size, rva = dump.unpack("<III", directory_rva + 12 * i,
                                      "directory entry")
        dump.take(rva, size, "stream %d" % kind)
        if kind in streams:
            raise Malformed("stream %d twice" % kind)
        streams[kind] = (rva, size)
    for needed in (3, 4, 7):
        if needed not in streams:
            raise Malformed("no %s stream" % STREAM_NAMES[needed])
    out = {"time": stamp, "streams": sorted(STREAM_NAMES.get(k, str(k))
                                            for k in streams)}

    rva, size = streams[7]
    if size < 56:
        raise Malformed("system information of %d bytes" % size)
    (arch, level, revision, cpus, _product, major, minor, build, platform,
     csd_rva) = dump.unpack("<HHHBBIIIII", rva, "system information")
    vendor = dump.take(rva + 32, 12, "vendor")
    out["system"] = {"arch": arch, "cpus": cpus, "platform": platform,
                     "os_version": [major, minor, build],
                     "description": dump.string(csd_rva, "uname text"),
                     "vendor": vendor.decode("ascii", "replace").strip("\0")}

    rva, size = streams[3]
    (thread_count,) = dump.unpack("<I", rva, "thread count")
    if 4 + 48 * thread_count > size:
        raise Malformed("thread list longer than its stream")
    threads = []
    for i in range(thread_count):
        (tid, _suspend, _priority_class, _priority, _teb, stack_start,
         stack_size, stack_rva, context_size, context_rva) = dump.unpack(
             "<IIIIQQIIII", rva + 4 + 48 * i, "thread")
        if context_size != CONTEXT_SIZE_AMD64:
            raise Malformed("context of %d bytes" % context_size)
        context = dump.take(context_rva, context_size, "context")
        (flags,) = struct.unpack_from("<I", context, 48)
        names = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                 "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rip"]
        values = struct.unpack_from("<17Q", context, 120)
        registers = dict(zip(names, values))
        stack = dump.take(stack_rva, stack_size, "stack")
        threads.append({"tid": tid, "context_flags": flags,
                        "registers": registers, "stack_start": stack_start,
                        "stack_size": len(stack),
                        "stack_head": stack[:16].hex()})
    out["threads"] = threads

    rva, size = streams[4]
    (module_count,) = dump.unpack("<I", rva, "module count")
    if 4 + 108 * module_count > size:
        raise Malformed("module list longer than its stream")
    modules = []
    for i in range(module_count):
        base, image_size, _checksum, _stamp, name_rva = dump.unpack(
            "<QIIII", rva + 4 + 108 * i, "module")
        # The CodeView record follows the 52 bytes of the version record.
        cv_size, cv_rva = dump.unpack("<II", rva + 4 + 108 * i + 76,
                                      "module's CodeView record")
        modules.append({"base": base, "size": image_size,
                        "name": dump.string(name_rva, "module name"),
                        "build_id": code_view_build_id(dump, cv_rva, cv_size)})
    for a, b in zip(modules, modules[1:]):
        if a["base"] + a["size"] > b["base"]:
            raise Malformed("modules %s and %s overlap" % (a["name"], b["name"]))
    out["modules"] = modules

    if 5 in streams:
        rva, size = streams[5]
        (ranges,) = dump.unpack("<I", rva, "memory count")
        memory = []
        for i in range(ranges):
            start, length, data_rva = dump.unpack("<QII", rva + 4 + 16 * i,
                                                  "memory range")
            dump.take(data_rva, length, "memory")
            memory.append({"start": start, "size": length})
        out["memory"] = memory

    if 6 in streams:
        rva, size = streams[6]
        if size != 168:
            raise Malformed("exception stream of %d bytes" % size)
        (tid, _align, code, flags, _record, address, _params, _unused) = \
            dump.unpack("<IIIIQQII", rva, "exception")
        context_size, context_rva = dump.unpack("<II", rva + 160,
                                                "exception context")
        dump.take(context_rva, context_size, "exception context")
        out["exception"] = {"tid": tid, "code": code, "flags": flags,
                            "address": address, "context_rva": context_rva}

    if 15 in streams:
        rva, size = streams[15]
        _size, flags, pid = dump.unpack("<III", rva, "misc")
        if flags & 1:
            out["pid"] = pid

    # Whatever follows the last byte of the dump is appended text.
    out["dump_size"] = dump.end
    out["trailer"] = data[dump.end:].decode("utf-8", "replace")
    return out


def main():
    """One JSON line per file named; a rejected file gives the object
    {"malformed": reason} and makes the exit status 1."""
    status = 0
    for path in sys.argv[1:]:
        try:
            with open(path, "rb") as f:
                data = f.read()
            print(json.dumps(read(data)))
        except (Malformed, struct.error, UnicodeDecodeError) as e:
            print(json.dumps({"malformed": str(e)}))
            print("malformed minidump %s: %s" % (path, e), file=sys.stderr)
            status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
