#!/usr/bin/env python3
"""The platform symbols of the board image.

  placeholders --list L --inc DIR --out FILE.S
      Checks that every name of the list is declared in a header of DIR
      (Port/Inc: the firmware reaches the platform only through it) and
      writes an assembly file that gives each one a placeholder: a function
      that stops the processor, or a word of zeroes for a data object. Each
      sits in a section of its own, so the linker keeps only those the image
      uses.

  report --elf E --list L [--kernel-heap N | --kernel-heap-header H] [--limit PERCENT]
      After the link: every listed name must be in the image (a name the
      firmware no longer needs leaves the list), the version record and the
      Ethernet memory must sit where the board expects them, and no memory
      region may be filled past PERCENT (default 90). Prints the size of the
      image by region against the part's sizes.
"""
import argparse
import os
import re
import subprocess
import sys

# The part's memories, as the linker script lays them out (name, origin, size).
REGIONS = [
    ("flash", 0x08000000, 1024 * 1024),
    ("DTCM", 0x20000000, 128 * 1024),
    ("AXI SRAM", 0x24000000, 320 * 1024),
    ("D2 SRAM", 0x30000000, 32 * 1024),
]
# The D2 SRAM holds only the Ethernet memory and the stack's heap, each at
# its fixed address with its fixed size (96 % of the region by design):
# nothing there can grow, so instead of the fill limit, nothing else may be
# placed there.
FIXED_MAP_REGION = "D2 SRAM"
FIXED_MAP_SECTIONS = {".eth_descriptors", ".eth_rx_pool", ".net_heap"}

# Where the board needs these objects (name: address).
FIXED = {
    "bin_version": 0x080FF000,
    "DMARxDscrTab": 0x30000000,
    "DMATxDscrTab": 0x300000C0,
    "RX_POOL": 0x30000200,
}
NET_HEAP_ADDRESS = 0x30005000
NET_HEAP_SECTION = ".net_heap"


def fail(msg):
    print("platform symbols: " + msg, file=sys.stderr)
    sys.exit(1)


def read_list(path):
    """(platform names, callback names): a line is NAME, or "callback NAME"
    for a firmware function the platform calls."""
    names, callbacks = [], []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.fullmatch(r"(callback\s+)?([A-Za-z_][A-Za-z0-9_]*)", line)
            if not m:
                fail(f"{path}:{n}: '{line}' is neither a symbol name nor 'callback NAME' (# starts a comment)")
            (callbacks if m.group(1) else names).append(m.group(2))
    every = names + callbacks
    dup = sorted({x for x in every if every.count(x) > 1})
    if dup:
        fail(f"{path}: listed twice: {', '.join(dup)}")
    return names, callbacks


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def declarations(inc):
    """name -> ('data' | 'function', header) for what the headers declare."""
    found = {}
    for h in sorted(os.listdir(inc)):
        if not h.endswith(".h"):
            continue
        with open(os.path.join(inc, h)) as f:
            text = strip_comments(f.read())
        # Preprocessor lines out, then statement by statement, each taken
        # from the last brace on (extern "C" {, the end of a struct).
        text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
        for stmt in text.split(";"):
            stmt = " ".join(re.split(r"[{}]", stmt)[-1].split())
            m = re.search(r"\bextern\b[^(){}]*?\b([A-Za-z_]\w*)\s*(\[[^\]]*\])?$", stmt)
            if m:
                found.setdefault(m.group(1), ("data", h))
                continue
            # A prototype: "type name(args)", perhaps with attributes.
            m = re.search(r"\b([A-Za-z_]\w*)\s*\([^()]*\)\s*(__attribute__\s*\(\(.*\)\))?$", stmt)
            if m:
                found.setdefault(m.group(1), ("function", h))
    return found


def placeholders(args):
    names, callbacks = read_list(args.list)
    decl = declarations(args.inc)
    missing = [n for n in names + callbacks if n not in decl]
    if missing:
        fail("not declared in Port/Inc: " + ", ".join(missing) +
             " (the firmware reaches the platform only through Port/Inc: declare it there, or drop it from "
             + args.list + ")")
    out = ["/* Generated from " + os.path.basename(args.list) + "; do not edit. Placeholders of the",
           " * platform's symbols: a link check only, never run. */",
           "\t.syntax unified", "\t.thumb", ""]
    for n in names:
        kind, header = decl[n]
        if kind == "function":
            out += [f"\t.section .text.platform.{n},\"ax\",%progbits", f"\t.global {n}",
                    f"\t.type {n}, %function", "\t.thumb_func", f"{n}:  /* {header} */", "\tbkpt #0", "\tb .",
                    f"\t.size {n}, . - {n}", ""]
        else:
            out += [f"\t.section .rodata.platform.{n},\"a\",%progbits", "\t.balign 4", f"\t.global {n}",
                    f"\t.type {n}, %object", f"{n}:  /* {header} */", "\t.word 0", f"\t.size {n}, 4", ""]
    # The firmware's functions the platform calls: without the platform
    # nothing would reference them, and the linker would drop them and all
    # they use. This table (kept through --undefined=platform_callbacks)
    # stands for the platform's calls.
    out += ["\t.section .rodata.platform.callbacks,\"a\",%progbits", "\t.balign 4",
            "\t.global platform_callbacks", "platform_callbacks:"]
    out += [f"\t.word {n}" for n in callbacks]
    out += [f"\t.size platform_callbacks, . - platform_callbacks", ""]
    with open(args.out + ".tmp", "w") as f:
        f.write("\n".join(out))
    os.replace(args.out + ".tmp", args.out)


def tool(name):
    return os.environ.get("QSIM_ARM_PREFIX", "arm-none-eabi-") + name


def symbols(elf):
    """name -> (address, size) of every symbol of the image, local ones too."""
    text = subprocess.run([tool("nm"), "-S", elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in text.splitlines():
        f = line.split()
        if len(f) == 4:
            syms.setdefault(f[3], (int(f[0], 16), int(f[1], 16)))
        elif len(f) == 3 and f[1] != "U":
            syms.setdefault(f[2], (int(f[0], 16), 0))
    return syms


def sections(elf):
    """(name, size, vma, lma, flags) of every allocated section."""
    text = subprocess.run([tool("objdump"), "-h", "-w", elf], check=True, capture_output=True, text=True).stdout
    out = []
    for line in text.splitlines():
        f = line.split()
        if len(f) >= 7 and f[0].isdigit():
            flags = " ".join(f[7:])
            if "ALLOC" in flags:
                out.append((f[1], int(f[2], 16), int(f[3], 16), int(f[4], 16), flags))
    return out


def region_of(addr):
    for name, origin, size in REGIONS:
        if origin <= addr < origin + size:
            return name
    return None


def report(args):
    if not os.path.exists(args.elf):
        fail(f"{args.elf} is missing: the board image did not link (see the linker's messages above)")
    names, callbacks = read_list(args.list)
    syms = symbols(args.elf)
    problems = []

    undefined = subprocess.run([tool("nm"), "-u", args.elf], check=True, capture_output=True,
                               text=True).stdout.split()
    undefined = [u for u in undefined if u != "U"]
    if undefined:
        problems.append("undefined in the image: " + ", ".join(undefined) +
                        " (if the platform provides it, declare it in Port/Inc and list it in " + args.list + ")")
    gone = [n for n in callbacks if n not in syms]
    if gone:
        problems.append("the platform calls these, but the firmware no longer defines them: " + ", ".join(gone))

    unused = [n for n in names if n not in syms]
    if unused and not args.platform_linked:
        problems.append("listed but not needed by the image (remove from " + args.list + "): " + ", ".join(unused))

    for n, want in FIXED.items():
        if n not in syms:
            problems.append(f"{n} is not in the image")
        elif syms[n][0] != want:
            problems.append(f"{n} is at 0x{syms[n][0]:08X}, the board needs it at 0x{want:08X}")

    used = {r[0]: 0 for r in REGIONS}
    heap_at = None
    for name, size, vma, lma, flags in sections(args.elf):
        r = region_of(vma)
        if r is None:
            problems.append(f"section {name} at 0x{vma:08X} lies outside the part's memories")
            continue
        used[r] += size
        if r == FIXED_MAP_REGION and name not in FIXED_MAP_SECTIONS:
            problems.append(f"section {name} was placed in the {r}, which holds only "
                            + ", ".join(sorted(FIXED_MAP_SECTIONS)))
        if "LOAD" in flags and lma != vma and region_of(lma) == "flash":
            used["flash"] += size  # initial values kept in flash
        if name == NET_HEAP_SECTION:
            heap_at = vma
    if heap_at != NET_HEAP_ADDRESS:
        problems.append(f"the network stack's heap is not reserved at 0x{NET_HEAP_ADDRESS:08X}")

    kernel_heap = 0 if args.platform_linked else args.kernel_heap
    used["AXI SRAM"] += kernel_heap

    placed = [(n, syms[n]) for n in FIXED if n in syms]
    if heap_at is not None:
        placed.append(("network stack heap", (heap_at, 12288)))
    print("fixed places: " + ", ".join(f"{n} 0x{a:08X} ({sz} bytes)" for n, (a, sz) in placed))
    print(f"{'region':<10} {'used':>9} {'size':>9} {'share':>7}")
    over = []
    for name, origin, size in REGIONS:
        share = 100.0 * used[name] / size
        note = "  (fixed map; no fill limit)" if name == FIXED_MAP_REGION else ""
        print(f"{name:<10} {used[name]:>9} {size:>9} {share:>6.1f} %{note}")
        if share > args.limit and name != FIXED_MAP_REGION:
            over.append(f"{name} is {share:.1f} % full (limit {args.limit:g} %)")
    if kernel_heap:
        print(f"(AXI SRAM counts the kernel's heap of {kernel_heap} bytes, which the platform's kernel brings)")
    problems += over
    if problems:
        for p in problems:
            print("board image: " + p, file=sys.stderr)
        sys.exit(1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("placeholders")
    p.add_argument("--list", required=True)
    p.add_argument("--inc", required=True)
    p.add_argument("--out", required=True)
    r = sub.add_parser("report")
    r.add_argument("--elf", required=True)
    r.add_argument("--list", required=True)
    r.add_argument("--kernel-heap", type=int, default=0, help="bytes of the kernel's heap to count in AXI SRAM")
    r.add_argument("--kernel-heap-header", help="take them from KERNEL_HEAP_SIZE in this header")
    r.add_argument("--limit", type=float, default=90.0)
    r.add_argument("--platform-linked", action="store_true",
                   help="the image holds the real platform (no placeholders)")
    args = ap.parse_args()
    if getattr(args, "kernel_heap_header", None):
        with open(args.kernel_heap_header) as f:
            m = re.search(r"#\s*define\s+KERNEL_HEAP_SIZE\s+(\d+)", f.read())
        if not m:
            fail(f"no KERNEL_HEAP_SIZE in {args.kernel_heap_header}")
        args.kernel_heap = int(m.group(1))
    placeholders(args) if args.cmd == "placeholders" else report(args)


if __name__ == "__main__":
    main()
