#!/usr/bin/python3
"""Reference for the data benchmarks: the same jobs in Python with numpy, on the files that
data_bench made in the benchmark directory. Prints one JSON object of timings (seconds)."""
import glob
import json
import os
import struct
import sys
import time
import zlib

import numpy as np

W, H = 800, 280
BACKGROUND = (13, 17, 23, 255)
CENTRE = (48, 54, 61, 255)
GRID = (33, 38, 45, 255)
WAVE = np.array((88, 166, 255, 255), dtype=np.uint8)


def load_config(data_dir, name):
    artifact = os.path.basename(name).split("_")[1]
    with open(os.path.join(data_dir, "bitstreams", artifact + ".json")) as f:
        return json.load(f)


def decode(path, cfg):
    width, bits = cfg["data_width_bytes"], cfg["data_bits"]
    step = np.float32((1.0 / cfg["sampling_freq_hz"]) * 1e6)
    factor = np.float32(cfg["voltage_scale_v"] / 2.0 ** (cfg["adc_bits"] - 1))
    if width == 4:
        raw = np.fromfile(path, dtype="<u4")
        shift = np.uint32(32 - bits)
        values = ((raw << shift).view(np.int32)) >> np.int32(32 - bits)
    else:
        values = np.fromfile(path, dtype="<u2").astype(np.int32)
        if bits <= 16:
            values -= ((values >> (bits - 1)) & 1) << bits
    times = np.arange(values.size).astype(np.float32) * step
    volts = values.astype(np.float32) * factor
    return times, volts


def canvas():
    img = np.empty((H, W, 4), dtype=np.uint8)
    img[:, :] = BACKGROUND
    img[140, :] = CENTRE
    for y in (40, 90, 140, 190, 240):
        img[y, ::4] = GRID
    return img


def draw_waveform(img, volts):
    n = volts.size
    if n < 2:
        return
    peak = max(0.1, float(np.abs(volts.astype(np.float64)).max()))
    xs = (np.arange(n, dtype=np.float64) / (n - 1) * 799).astype(np.int64)
    ys = np.clip(140 - np.trunc(volts.astype(np.float64) * (120.0 / peak)).astype(np.int64), 0, 279)
    for i in range(1, n):
        x0, y0, x1, y1 = int(xs[i - 1]), int(ys[i - 1]), int(xs[i]), int(ys[i])
        dx, dy = x1 - x0, y1 - y0
        steps = max(abs(dx), abs(dy))
        if steps == 0:
            img[y0, x0] = WAVE
            continue
        j = np.arange(steps + 1)
        px = x0 + np.trunc(j * dx / steps).astype(np.int64)
        py = y0 + np.trunc(j * dy / steps).astype(np.int64)
        img[py, px] = WAVE


def write_png(path, img):
    raw = np.zeros((H, W * 4 + 1), dtype=np.uint8)
    raw[:, 1:] = img.reshape(H, W * 4)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw.tobytes(), 6)))
        f.write(chunk(b"IEND", b""))


def write_csv(path, times, volts):
    np.savetxt(path, np.column_stack((times, volts)), fmt="%.6f", delimiter=",",
               header="Time(us),Voltage(V)", comments="")


def timed(job):
    wall, cpu = time.perf_counter(), time.process_time()
    job()
    return {"wall": time.perf_counter() - wall, "cpu": time.process_time() - cpu}


def main():
    bench_dir = sys.argv[1]
    data_dir = os.path.join(bench_dir, "data")
    big = glob.glob(os.path.join(data_dir, "big", "*.bin"))[0]
    cfg = load_config(data_dir, big)
    results = {}

    def decode_json():
        times, volts = decode(big, cfg)
        text = json.dumps({"title": os.path.basename(big), "data": [times.tolist(), volts.tolist()]})
        results["json_MB"] = len(text) / 1e6

    results["decode_json"] = timed(decode_json)

    def csv_export():
        times, volts = decode(big, cfg)
        write_csv(os.path.join(bench_dir, "ref_big.csv"), times, volts)

    results["csv"] = timed(csv_export)

    files = sorted(glob.glob(os.path.join(bench_dir, "collect", "**", "*.bin"), recursive=True))
    _, sixteen_k = decode(files[0], cfg)

    def png_16k():
        img = canvas()
        draw_waveform(img, sixteen_k)
        write_png(os.path.join(bench_dir, "ref_plot.png"), img)

    runs = 20
    png = timed(lambda: [png_16k() for _ in range(runs)])
    results["png_16384"] = {k: v / runs for k, v in png.items()}

    out_dir = os.path.join(bench_dir, "ref_collect")
    os.makedirs(out_dir, exist_ok=True)

    def collect():
        for path in files:
            times, volts = decode(path, cfg)
            base = os.path.join(out_dir, os.path.basename(path)[:-4])
            write_csv(base + ".csv", times, volts)
            img = canvas()
            draw_waveform(img, volts)
            write_png(base + ".png", img)

    results["collect_500"] = timed(collect)
    results["collect_files"] = len(files)
    print(json.dumps(results))


if __name__ == "__main__":
    main()
