#!/usr/bin/env python3
"""Draws the benchmarks' figures as SVG with gnuplot, from the data files in bench/data.

Usage: bench/plot.py [--data DIR] [--out DIR]        (defaults: bench/data, bench/plots)

  patch_size.svg   patch size / bsdiff's, pair by pair, for velpatch gen, zstd --patch-from,
                   xdelta3 and xz -9 of the new file: the "Patches" table of the report that
                   `bench/ensemble_bench.py --report bench/data/ensemble_bench.txt` writes
  gen_cost.svg     generation CPU time and peak memory against the new file's size, velpatch
                   gen and bsdiff: gen_cost.tsv
  demo_bytes.svg   the demo's update 1 -> 2 (patches, whole files) against a full download of
                   version 2: demo_bytes.tsv, which `bench/demo_bytes.py` writes

The data files say where their figures come from. gnuplot (Debian's gnuplot-nox) is installed
through scripts/deps.sh when it is missing and this runs as root.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TERMINAL = "set terminal svg size %d,%d dynamic noenhanced font 'sans,12' background rgb 'white'"
# One colour per tool, the same in every figure.
COLOURS = {"velpatch": "#1f77b4", "bsdiff": "#7f7f7f", "zstd": "#2ca02c", "xdelta3": "#d62728",
           "xz": "#9467bd", "patches": "#1f77b4", "whole": "#ff7f0e"}


def ensure_gnuplot():
    if shutil.which("gnuplot"):
        return
    if os.geteuid() != 0:
        sys.exit("plot.py: gnuplot is missing (as root: scripts/deps.sh gnuplot-nox)")
    subprocess.run([os.path.join(TOP, "scripts", "deps.sh"), "gnuplot-nox"], check=True)


def read_tsv(path):
    """Rows of a tab-separated file as dicts by the header's names; '#' lines are comments."""
    rows, header = [], None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cells = line.split("\t")
            if header is None:
                header = cells
            elif len(cells) != len(header):
                sys.exit("plot.py: %s: %d cells where the header has %d: %s" % (
                    path, len(cells), len(header), line))
            else:
                rows.append(dict(zip(header, cells)))
    if not rows:
        sys.exit("plot.py: %s holds no rows" % path)
    return rows


def read_patch_sizes(report):
    """(pair, {tool: bytes}) from the "Patches" table of an ensemble_bench.py report."""
    pairs, in_table = [], False
    with open(report, encoding="utf-8") as f:
        for line in f:
            if line.startswith("Patches ("):
                in_table = True
                continue
            if not in_table:
                continue
            if not line.strip():
                break
            if line.startswith("pair "):
                continue
            # The pair's name takes the first 44 columns and may hold blanks.
            name, numbers = line[:44].strip(), line[44:].split()
            sizes = dict(zip(("velpatch", "bsdiff", "xdelta3", "zstd", "xz"),
                             (int(n) for n in numbers[:5])))
            pairs.append((name, sizes))
    if not pairs:
        sys.exit("plot.py: no \"Patches\" table in %s" % report)
    return pairs


def short_pair(name):
    """'libcrypto.so.3 3.0.17-1~deb12u2->3.0.22-1~deb12u2' -> 'libcrypto.so.3',
    '_ssl.cpython-311-x86_64-linux-gnu.so ...' -> '_ssl.cpython-311.so'."""
    return name.split(" ")[0].replace("-x86_64-linux-gnu", "")


def gnuplot(script, work):
    path = os.path.join(work, "plot.gp")
    with open(path, "w", encoding="utf-8") as f:
        f.write(script)
    subprocess.run(["gnuplot", path], check=True)


def plot_patch_sizes(report, out, work):
    pairs = read_patch_sizes(report)
    # Largest gain first; the ratio to bsdiff of every tool, bsdiff being 1.
    pairs.sort(key=lambda p: p[1]["velpatch"] / p[1]["bsdiff"])
    tools = ["velpatch", "zstd", "xdelta3", "xz"]
    titles = {"velpatch": "velpatch gen", "zstd": "zstd -19 --long --patch-from",
              "xdelta3": "xdelta3 -9", "xz": "xz -9 of the new file"}
    data = os.path.join(work, "patch_size.dat")
    with open(data, "w", encoding="utf-8") as f:
        for name, sizes in pairs:
            f.write(short_pair(name) + "\t" + "\t".join(
                "%.4f" % (sizes[t] / sizes["bsdiff"]) for t in tools) + "\n")
    plots = ", ".join(
        "'%s' using %d:xtic(1) title '%s' lc rgb '%s'" % (data, i + 2, titles[t], COLOURS[t])
        for i, t in enumerate(tools))
    gnuplot("""%s
set output '%s'
set title 'Patch size against bsdiff, pair by pair (%d pairs)'
set ylabel 'patch size / bsdiff patch size (log scale; below 1 is smaller)'
set logscale y
set yrange [0.1:2000]
set ytics (0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000)
set grid ytics
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set xtics rotate by -35 left
set key outside top center horizontal
set bmargin 7
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb 'black' front
set label 'bsdiff' at graph 1, first 1 offset -6, 0.6 front
set datafile separator '\\t'
plot %s
""" % (TERMINAL % (1100, 600), out, len(pairs), plots), work)


def plot_gen_cost(table, out, work):
    rows = read_tsv(table)
    rows.sort(key=lambda r: float(r["new_mb"]))
    data = os.path.join(work, "gen_cost.dat")
    with open(data, "w", encoding="utf-8") as f:
        for r in rows:
            f.write("\t".join([r["new_mb"], r["velpatch_cpu_s"], r["velpatch_mb"],
                               r["bsdiff_cpu_s"], r["bsdiff_mb"], r["pair"]]) + "\n")
    common = """set logscale xy
set xlabel 'new file (MB, log scale)'
set xrange [0.15:300]
set xtics (0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200)
set grid
set key top left
set datafile separator '\\t'
"""
    series = lambda v, b: (
        "'%s' using 1:%d with linespoints pt 7 lc rgb '%s' title 'velpatch gen', "
        "'%s' using 1:%d with linespoints pt 5 lc rgb '%s' title 'bsdiff'" % (
            data, v, COLOURS["velpatch"], data, b, COLOURS["bsdiff"]))
    # Pairs named by turns above velpatch's point and below bsdiff's, so that neighbours do not
    # overwrite each other.
    labels = ("'%s' every 2 using 1:2:6 with labels left rotate by 35 offset 0.5,0.5 "
              "font 'sans,9' notitle, '%s' every 2::1 using 1:4:6 with labels right rotate by 35 "
              "offset -0.5,-0.5 font 'sans,9' notitle")
    gnuplot("""%s
set output '%s'
set multiplot layout 1,2 title 'Generation against file size: velpatch gen and bsdiff, one pair each'
%s
set title 'CPU time (user + system)'
set ylabel 'seconds (log scale)'
plot %s, %s
set title 'peak memory'
set ylabel 'MB (log scale)'
plot %s
unset multiplot
""" % (TERMINAL % (1200, 560), out, common, series(2, 4), labels % (data, data), series(3, 5)),
        work)


def plot_demo_bytes(table, out, work):
    rows = read_tsv(table)
    data = os.path.join(work, "demo_bytes.dat")
    with open(data, "w", encoding="utf-8") as f:
        for r in rows:
            f.write("%s\t%.2f\t%.2f\t%s\n" % (r["download"], int(r["patch_bytes"]) / 1024,
                                            int(r["whole_file_bytes"]) / 1024, r["files"]))
    gnuplot("""%s
set output '%s'
set title "The demo's update from version 1 to 2 against downloading version 2 whole"
set ylabel 'KiB downloaded'
set style data histograms
set style histogram rowstacked
set style fill solid 0.9 border -1
set boxwidth 0.5
set grid ytics
set key top left
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
set bmargin 5
set datafile separator '\\t'
plot '%s' using 2:xtic(strcol(1)."\\n".strcol(4)) title 'patches' lc rgb '%s', \\
     '' using 3 title 'whole files (LZMA2 containers)' lc rgb '%s', \\
     '' using 0:($2+$3):(sprintf('%%.1f KiB', $2+$3)) with labels offset 0,0.8 notitle
""" % (TERMINAL % (760, 480), out, data, COLOURS["patches"], COLOURS["whole"]), work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", default=os.path.join(TOP, "bench", "data"))
    parser.add_argument("--out", default=os.path.join(TOP, "bench", "plots"))
    args = parser.parse_args()
    ensure_gnuplot()
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        plot_patch_sizes(os.path.join(args.data, "ensemble_bench.txt"),
                         os.path.join(args.out, "patch_size.svg"), work)
        plot_gen_cost(os.path.join(args.data, "gen_cost.tsv"),
                      os.path.join(args.out, "gen_cost.svg"), work)
        plot_demo_bytes(os.path.join(args.data, "demo_bytes.tsv"),
                        os.path.join(args.out, "demo_bytes.svg"), work)
    for name in ("patch_size", "gen_cost", "demo_bytes"):
        print(os.path.join(args.out, name + ".svg"))


if __name__ == "__main__":
    main()
