#!/usr/bin/env python3
"""extended_compare.py — checks for the extended mechanism tests.

  compare OUT_A OUT_B REL ABS      the two output files hold the same species (columns matched by
                                   name) at the same times, within REL * |value| + ABS
  reference NAME OUT REL ABS       OUT agrees with an independent integration of the rate
                                   equations of mechanism NAME (written out by hand below),
                                   classical Runge-Kutta with 20000 steps per output interval
Exit status 0 when the check holds; otherwise the worst difference is printed and the status is 1.
"""
import math
import sys


def read_output(path):
    with open(path) as f:
        header = f.readline().split("\t")
        header = [h.strip() for h in header]
        rows = [list(map(float, line.split())) for line in f if line.strip()]
    return header, rows


def columns(path):
    header, rows = read_output(path)
    return {name: [row[i] for row in rows] for i, name in enumerate(header)}


def check(a, b, rel, ab, what):
    worst = None
    for name, values in a.items():
        if name not in b:
            print(f"{what}: column {name} is missing")
            return 1
        if len(values) != len(b[name]):
            print(f"{what}: column {name} has {len(values)} and {len(b[name])} rows")
            return 1
        for t, (x, y) in enumerate(zip(values, b[name])):
            excess = abs(x - y) - (rel * abs(y) + ab)
            if excess > 0 and (worst is None or excess > worst[0]):
                worst = (excess, name, t, x, y)
    if worst is not None:
        print(f"{what}: {worst[1]} row {worst[2]}: {worst[3]!r} against {worst[4]!r}")
        return 1
    return 0


# The rate equations of the test mechanisms, y a dict of concentrations.
def coefficients_and_fixed(y):
    a, b = y["A"], y["B"]
    r1 = 0.5 * 2.0 * a           # 0.5 A + O2 --> 0.35 B + 0.65 C, O2 fixed at 2
    r2 = 0.2 * b * b             # 0.2 2 B --> D
    return {"A": -r1, "B": 0.35 * r1 - 2 * r2, "C": 0.65 * r1, "D": r2}


def sums(y):
    s = y["B"] + y["C"]          # sum S = B + C
    r1 = 0.3 * y["A"] * s        # 0.3 A + S --> D
    r2 = 0.1 * y["D"]            # 0.1 D --> B
    r3 = 0.05 * y["A"]           # 0.05 A --> C
    return {"A": -r1 - r3, "B": r2, "C": r3, "D": r1 - r2}


def reversible(y):
    kf = 10.0 * math.exp(-600.0 / 300.0)   # arr(10, Ea) at T = 300
    f = kf * y["A"] ** 2                    # 2 A <=> C, kr = 0.5
    r = 0.5 * y["C"]
    return {"A": -2 * f + 2 * r, "C": f - r}


MECHANISMS = {"coefficients_and_fixed": coefficients_and_fixed, "sums": sums,
              "reversible": reversible}


def integrate(rhs, y0, times, steps):
    y = dict(y0)
    out = {name: [y[name]] for name in y}
    for t0, t1 in zip(times, times[1:]):
        h = (t1 - t0) / steps
        for _ in range(steps):
            k1 = rhs(y)
            k2 = rhs({n: y[n] + h / 2 * k1[n] for n in y})
            k3 = rhs({n: y[n] + h / 2 * k2[n] for n in y})
            k4 = rhs({n: y[n] + h * k3[n] for n in y})
            y = {n: y[n] + h / 6 * (k1[n] + 2 * k2[n] + 2 * k3[n] + k4[n]) for n in y}
        for name in y:
            out[name].append(y[name])
    return out


def main(argv):
    if argv[1] == "compare":
        return check(columns(argv[2]), columns(argv[3]), float(argv[4]), float(argv[5]),
                     "compare")
    if argv[1] == "reference":
        got = columns(argv[3])
        times = got.pop("time")
        y0 = {name: values[0] for name, values in got.items()}
        ref = integrate(MECHANISMS[argv[2]], y0, times, 20000 // max(1, len(times)))
        return check(got, ref, float(argv[4]), float(argv[5]), "reference " + argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
