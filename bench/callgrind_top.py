#!/usr/bin/env python3
"""Where the instructions of a callgrind profile went, per request: each function's own instructions, summed over
every file given (a folder of bench/relay_instructions.py --keep holds one file per thread). callgrind_annotate
3.19 credits the whole of these multi-threaded dumps to `clone`, so this reads the format itself.

    python3 bench/callgrind_top.py PROFILE_OR_FOLDER [--requests 1000] [--top 40] [--callers REGEX]

--callers REGEX also lists the calls into functions matching REGEX: their inclusive instructions and how many."""

import argparse
import collections
import os
import re
import sys


def read_profile(path, own, calls, counts):
    names = {}

    def name(text):
        # "(12) name" defines a compressed name, "(12)" uses it.
        m = re.match(r"\((\d+)\)(?:\s+(.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), "?" + m.group(1))

    function = callee = None
    after_calls = False
    with open(path) as f:
        for line in f:
            if line.startswith("fn="):
                function = name(line[3:].rstrip("\n"))
            elif line.startswith("cfn="):
                callee = name(line[4:].rstrip("\n"))
            elif line.startswith("calls="):
                after_calls = True
                counts[(function, callee)] += int(line[6:].split()[0])
            elif line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if len(parts) < 2:
                    continue
                cost = int(parts[1])
                if after_calls:
                    after_calls = False
                    if callee != function:
                        calls[(function, callee)] += cost
                else:
                    own[function] += cost


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("profile", help="a callgrind output file or a folder of them")
    parser.add_argument("--requests", type=int, default=1000, help="divide by this (relay_instructions' count)")
    parser.add_argument("--top", type=int, default=40)
    parser.add_argument("--callers", help="a regular expression of callees")
    args = parser.parse_args()
    files = ([os.path.join(args.profile, name) for name in sorted(os.listdir(args.profile))]
             if os.path.isdir(args.profile) else [args.profile])
    own, calls, counts = collections.Counter(), collections.Counter(), collections.Counter()
    for path in files:
        read_profile(path, own, calls, counts)
    total = sum(own.values())
    print(f"{total / args.requests:12.0f} instructions per request in {len(files)} file(s)")
    for function, cost in own.most_common(args.top):
        print(f"{cost / args.requests:12.0f} {100.0 * cost / total:5.1f}%  {function[:160]}")
    if args.callers:
        pattern = re.compile(args.callers)
        edges = collections.Counter({edge: cost for edge, cost in calls.items()
                                     if pattern.search(edge[1]) and not pattern.search(edge[0])})
        print(f"calls into /{args.callers}/: inclusive instructions and calls per request")
        for (caller, callee), cost in edges.most_common(args.top):
            print(f"{cost / args.requests:12.0f} {counts[(caller, callee)] / args.requests:6.1f}  {caller[:100]}  ->  "
                  f"{callee[:60]}")


if __name__ == "__main__":
    sys.exit(main())
