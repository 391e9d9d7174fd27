#!/usr/bin/python3
"""Reference values for the filter-design tests, from scipy and numpy.

Usage: filter_reference.py <kind> [arguments as JSON]
Prints one JSON object. Inputs are generated here from a fixed seed and
printed with the results, so both sides work on the same numbers.
"""
import json
import sys

import numpy as np
from scipy.optimize import curve_fit
from scipy.signal import bilinear, lfilter


def func_exp(x, A, B, tao):
    return (A + B * np.exp(-x / tao)) * np.heaviside(x, 1)


def step_response(n, A, B, tao, noise, seed, dt=1.0, t0=0.0):
    rng = np.random.default_rng(seed)
    t = t0 + dt * np.arange(n)
    return func_exp(t, A, B, tao) + noise * rng.standard_normal(n), t


def fit(args):
    data, t = step_response(args["n"], args["A"], args["B"], args["tao"], args["noise"], args["seed"],
                            args.get("dt", 1.0), args.get("t0", 0.0))
    s = slice(args.get("start"), args.get("stop"))
    d, tl = data[s], t[s]
    p0 = np.array([np.min(d), np.max(d) - np.min(d), tl[int(round(len(tl) * 0.5))]])
    popt, _ = curve_fit(func_exp, tl, d, p0=p0)
    return {"data": data.tolist(), "t": t.tolist(), "fit": popt.tolist()}


def iir(args):
    A, B, tao, Ts = args["A"], args["B"], args["tao"], args["Ts"]
    b, a = bilinear([A * tao, A], [(A + B) * tao, A], fs=1.0 / Ts)
    return {"b0": b[0], "b1": b[1], "a1": -a[1]}


def soft(args):
    rng = np.random.default_rng(args["seed"])
    x = rng.standard_normal(args["n"])
    b0, b1, a1 = args["b0"], args["b1"], args["a1"]
    return {"x": x.tolist(), "y": lfilter([b0, b1], [1, -a1], x).tolist()}


def fir(args):
    rng = np.random.default_rng(args["seed"])
    n = args["n"]
    x, _ = step_response(n, 1.0, -0.2, 6.0, args["noise"], args["seed"], t0=-20.0)
    alpha, pos = args["alpha"], args["pos"]
    g = np.zeros(n)
    g[:-1] = np.diff(x)
    g = g / g.sum()
    H = np.zeros((n, n))
    for i in range(n):
        H[i:, i] = g[: n - i]
    D = np.zeros((n - 1, n))
    D[np.arange(n - 1), np.arange(n - 1)] = 1
    D[np.arange(n - 1), np.arange(1, n)] = -1
    A = np.vstack([H, np.sqrt(alpha) * D])
    y = np.zeros(n)
    y[pos] = 1
    Bv = np.concatenate([y, np.zeros(n - 1)])
    h = np.linalg.inv(A.T @ A) @ A.T @ Bv
    del rng
    return {"x": x.tolist(), "taps": (h / h.sum()).tolist()}


print(json.dumps({"fit": fit, "iir": iir, "soft": soft, "fir": fir}[sys.argv[1]](json.loads(sys.argv[2]))))
