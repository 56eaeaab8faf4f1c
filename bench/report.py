#!/usr/bin/env python3
"""Prints bench/run's one table from the benchmark JSON, the instruction
driver's JSON lines, callgrind's dumps and the disassembly of the library."""

import argparse
import glob
import json
import re
import statistics
import sys

BOARD_WORDS = 0x4000
TRANSFERS = [
    "VexaMemoryRead 16-bit", "VexaMemoryRead 24-bit",
    "VexaMemoryRead16 16-bit", "VexaMemoryRead16 24-bit",
    "VexaMemoryWrite 16-bit", "VexaMemoryWrite 24-bit",
    "VexaMemoryWrite16 16-bit", "VexaMemoryWrite16 24-bit",
]
PORTS = ["VexaInpw", "VexaOutpw", "VexaInpb", "VexaOutpb"]
FLOOR_STRUCTS = dict(zip(TRANSFERS, [
    "MemoryRead16Bit", "MemoryRead24Bit", "MemoryRead16_16Bit", "MemoryRead16_24Bit",
    "MemoryWrite16Bit", "MemoryWrite24Bit", "MemoryWrite16_16Bit", "MemoryWrite16_24Bit",
]))


def functions(disassembly_path):
    """Each function of an objdump -d listing as (address, instruction) pairs."""
    result = {}
    current = None
    with open(disassembly_path) as disassembly:
        for line in disassembly:
            header = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
            if header:
                current = result.setdefault(header.group(2), [])
                continue
            instruction = re.match(r"^\s*([0-9a-f]+):\s+(\S.*)$", line)
            if instruction is not None and current is not None:
                current.append((int(instruction.group(1), 16), instruction.group(2).split("#")[0].strip()))
    return result


def reachable(listing, name):
    """The function and the local functions it calls, transitively."""
    starts = {code[0][0]: function for function, code in listing.items() if code}
    seen, pending = [], [name]
    while pending:
        function = pending.pop()
        if function in seen or function not in listing:
            continue
        seen.append(function)
        for _, text in listing[function]:
            call = re.match(r"call\s+([0-9a-f]+)\b", text)
            target = starts.get(int(call.group(1), 16)) if call else None
            if target is not None and "@plt" not in target:
                pending.append(target)
    return seen


def port_loops(listing, names):
    """Innermost loops that do port I/O: (wide, instructions per word, body)."""
    loops = []
    for name in names:
        code = listing[name]
        for at, text in code:
            branch = re.match(r"(j(?!mp)\w+)\s+([0-9a-f]+)\s", text)
            if not branch or int(branch.group(2), 16) >= at:
                continue
            body = [t for a, t in code if int(branch.group(2), 16) <= a <= at]
            if any(re.match(r"(ret|jmp|call)", t) for t in body):
                continue
            ports = sum(1 for t in body if re.match(r"(in|out)\s", t))
            if ports == 0:
                continue
            wide = any(re.match(r"(shl|shr|sar)\s", t) for t in body)
            words = ports / (2 if wide else 1)
            loops.append((wide, len(body) / words, body))
    return loops


def median_times(path):
    with open(path) as source:
        report = json.load(source)
    runs = {}
    allocations = {}
    for run in report["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        assert run["time_unit"] == "ns", run["time_unit"]
        name = run["run_name"]
        runs.setdefault(name, []).append(run["real_time"])
        allocations[name] = max(allocations.get(name, 0), int(run.get("allocations", 0)))
    return {name: statistics.median(times) for name, times in runs.items()}, allocations, report["context"]


def instruction_counts(callgrind_dir):
    counts = {}
    for path in glob.glob(f"{callgrind_dir}/callgrind.out.*"):
        label = total = None
        with open(path) as dump:
            for line in dump:
                if line.startswith("desc: Trigger: Client Request: "):
                    label = line[len("desc: Trigger: Client Request: "):].strip()
                elif line.startswith("summary: ") or line.startswith("totals: "):
                    total = int(line.split()[1])
        if label is not None and total is not None:
            counts[label] = total
    return counts


def driver_lines(path):
    with open(path) as source:
        return {entry["label"]: entry for entry in map(json.loads, filter(str.strip, source))}


def export_bodies(listing):
    """Instructions of each raw port export up to its return."""
    bodies = {}
    for name in PORTS:
        if name not in listing:
            continue
        bodies[name] = []
        for _, instruction in listing[name]:
            bodies[name].append(instruction)
            if instruction.split()[0] in ("ret", "retq"):
                break
    return bodies


def ratio(numerator, denominator):
    return numerator / denominator if denominator else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--benchmarks", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--callgrind", required=True)
    parser.add_argument("--disassembly", required=True)
    parser.add_argument("--floor-disassembly", required=True)
    args = parser.parse_args()

    times, allocations, context = median_times(args.benchmarks)
    instructions = instruction_counts(args.callgrind)
    driver = driver_lines(args.driver)
    library_code = functions(args.disassembly)
    bodies = export_bodies(library_code)
    floor_code = functions(args.floor_disassembly)
    worst_static = 0.0

    rows = []
    worst_time = worst_instructions = 0.0
    worst_export_time = worst_export_instructions = 0.0
    minimum_accesses = True
    total_allocations = sum(allocations.values()) + sum(entry["allocations"] for entry in driver.values())

    for transfer in TRANSFERS:
        key = f"transfer/{transfer}"
        library, floor = driver[f"{key}/library"], driver[f"{key}/floor"]
        words = library["units"]
        streams = words // BOARD_WORDS
        time_library, time_floor = times[f"{key}/library"] / BOARD_WORDS, times[f"{key}/floor"] / BOARD_WORDS
        ir_library = instructions[f"{key}/library"] / words
        ir_floor = instructions[f"{key}/floor"] / words
        per_word = 2 if transfer.endswith("24-bit") else 1
        exact = (library["data_accesses"] == per_word * words and library["address_writes"] == streams
                 and library["other_accesses"] == 0)
        minimum_accesses &= exact
        worst_time = max(worst_time, ratio(time_library, time_floor))
        worst_instructions = max(worst_instructions, ratio(ir_library, ir_floor))
        allocs = allocations[f"{key}/library"] + library["allocations"]
        rows.append([transfer, "word", f"{time_library:.3f}", f"{time_floor:.3f}",
                     f"{ratio(time_library, time_floor):.3f}", f"{ir_library:.3f}", f"{ir_floor:.3f}",
                     f"{ratio(ir_library, ir_floor):.3f}",
                     f"{library['data_accesses'] / words:g} (min {per_word})",
                     f"{library['address_writes'] / streams:g} (min 1)", str(allocs)])
        time_export = times[f"{key}/export"] / BOARD_WORDS
        ir_export = instructions[f"{key}/export"] / words
        worst_export_time = max(worst_export_time, ratio(time_export, time_floor))
        worst_export_instructions = max(worst_export_instructions, ratio(ir_export, ir_floor))
        rows.append(["  the same through its export (.so, PLT)", "word", f"{time_export:.3f}", f"{time_floor:.3f}",
                     f"{ratio(time_export, time_floor):.3f}", f"{ir_export:.3f}", f"{ir_floor:.3f}",
                     f"{ratio(ir_export, ir_floor):.3f}", "-", "-",
                     str(allocations[f"{key}/export"] + driver[f"{key}/export"]["allocations"])])
        export = transfer.split()[0]
        wide = transfer.endswith("24-bit")
        shipped = [per for w, per, _ in port_loops(library_code, reachable(library_code, export)) if w == wide]
        floor_name = next(n for n in floor_code
                          if n.startswith(f"void darozo::bench::{FLOOR_STRUCTS[transfer]}::floorCall"
                                          "<darozo::ports::HardwarePorts>"))
        floors = [per for w, per, _ in port_loops(floor_code, [floor_name]) if w == wide]
        if shipped and floors:
            worst_static = max(worst_static, ratio(max(shipped), min(floors)))
            rows.append(["  its IN/OUT loop in libdarozo32.so (objdump)", "word", "-", "-", "-", f"{max(shipped):g}",
                         f"{min(floors):g}", f"{ratio(max(shipped), min(floors)):.3f}", "-", "-", "-"])

    rows.append(None)
    for port in PORTS:
        key = f"port/{port}"
        calls = driver[f"{key}/export"]["units"]
        t_export, t_inline = times[f"{key}/export"], times[f"{key}/inline"]
        ir_export = instructions[f"{key}/export"] / calls
        ir_inline = instructions[f"{key}/inline"] / calls
        rows.append([f"{port} export via PLT / inlined (memory-cell build)", "call", f"{t_export:.2f}",
                     f"{t_inline:.2f}", f"{ratio(t_export, t_inline):.1f}", f"{ir_export:.2f}", f"{ir_inline:.2f}",
                     f"{ratio(ir_export, ir_inline):.2f}", "1", "-",
                     str(allocations[f"{key}/export"] + driver[f"{key}/export"]["allocations"])])
    for port in ("VexaInpw", "VexaOutpw"):
        key = f"trap/{port}"
        t_export, t_inline = times[f"{key}/export"], times[f"{key}/inline"]
        rows.append([f"{port} libdarozo32.so export / inline insn, both trapped", "call", f"{t_export:.0f}",
                     f"{t_inline:.0f}", f"{ratio(t_export, t_inline):.3f}", "-", "-", "-", "1", "-",
                     str(allocations[f"{key}/export"])])
    for call, port in (("pread", "VexaInpw"), ("pwrite", "VexaOutpw")):
        t_call, t_export = times[f"syscall/{call}/per-access"], times[f"port/{port}/export"]
        rows.append([f"{call} of 2 bytes, a regular file / {port} export", "call", f"{t_call:.0f}",
                     f"{t_export:.2f}", f"{ratio(t_call, t_export):.0f}", "-", "-", "-", "1 syscall", "-",
                     str(allocations[f"syscall/{call}/per-access"])])
    for port in PORTS:
        body = bodies.get(port, [])
        rows.append([f"{port} body in libdarozo32.so (objdump)", "call", "-", "-", "-", str(len(body)), "-", "-",
                     "1", "-", "-"])

    header = ["", "per", "ns", "floor ns", "ratio", "instr", "floor instr", "ratio", "port accesses per word",
              "addr writes/stream", "allocs"]
    widths = [max(len(header[i]), *(len(r[i]) for r in rows if r)) for i in range(len(header))]

    def line(cells):
        return "  ".join(cell.ljust(widths[i]) if i in (0, 1, 8) else cell.rjust(widths[i])
                         for i, cell in enumerate(cells)).rstrip()

    print(f"darozo32 benchmarks on {context.get('host_name', '?')}: {context.get('num_cpus')} CPUs at "
          f"{context.get('mhz_per_cpu')} MHz, load {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}")
    print(f"Transfers: the whole {BOARD_WORDS}-word memory in calls of 256 words over memory-cell ports; "
          "time is the median of the repetitions, instructions are callgrind's exact counts,")
    print("port accesses are counted by the counting bus. For the port rows the floor is the same access inlined "
          "(or, for the system calls, the export).")
    print(line(header))
    print(line(["-" * w for w in widths]))
    for row in rows:
        print(line(row) if row else "")
    print()
    for port in PORTS:
        print(f"{port} in libdarozo32.so: " + "; ".join(" ".join(i.split()) for i in bodies.get(port, [])))
    print(f"library loops: worst time ratio {worst_time:.3f} (goal 1.10), worst instruction ratio "
          f"{worst_instructions:.3f} (goal 1.05); through the exports: {worst_export_time:.3f} and "
          f"{worst_export_instructions:.3f}; the shipped IN/OUT loops: {worst_static:.3f} in instructions")
    print(f"port accesses {'exactly the protocol minimum' if minimum_accesses else 'ABOVE THE MINIMUM'}; "
          f"allocations in all measured loops: {total_allocations}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
