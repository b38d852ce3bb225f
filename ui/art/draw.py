#!/usr/bin/env python3
"""Draws the page's two pictures: logo.png (48 x 48 emblem) and hero.png
(1922 x 818 banner with the wordmark). Standard library only; run from any
folder, the files land beside this script's parent (the ui folder).

    python3 ui/art/draw.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.dirname(HERE)


# ------------------------------------------------------------------ PNG writer

def write_png(path, width, height, rows, channels):
    """rows: list of bytes objects, width * channels bytes each (8-bit RGB or RGBA)."""
    color_type = 6 if channels == 4 else 2
    raw = bytearray()
    prev = bytes(width * channels)
    for row in rows:
        # Pick the cheaper of "Sub" and "Up" per row: both suit smooth gradients.
        up = bytes((a - b) & 0xFF for a, b in zip(row, prev))
        sub = bytes(row[:channels]) + bytes((row[i] - row[i - channels]) & 0xFF for i in range(channels, len(row)))
        cost = lambda data: sum(v if v < 128 else 256 - v for v in data)
        if cost(up) <= cost(sub):
            raw.append(2)
            raw += up
        else:
            raw.append(1)
            raw += sub
        prev = row

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


# ------------------------------------------------------------------ canvas

class Canvas:
    def __init__(self, width, height, fill):
        self.w, self.h = width, height
        self.px = [[list(fill) for _ in range(width)] for _ in range(height)]

    def blend(self, x, y, color, alpha):
        if alpha <= 0 or not (0 <= x < self.w and 0 <= y < self.h):
            return
        a = min(1.0, alpha)
        p = self.px[y][x]
        for i in range(3):
            p[i] = p[i] + (color[i] - p[i]) * a
        if len(p) == 4:
            p[3] = p[3] + (255 - p[3]) * a if len(color) < 4 else p[3] + (color[3] - p[3]) * a

    def capsules(self, segments, radius, color, alpha=1.0):
        """Anti-aliased thick strokes: union of capsules around each segment."""
        cover = {}
        for (x0, y0), (x1, y1) in segments:
            lo_x = int(math.floor(min(x0, x1) - radius - 1))
            hi_x = int(math.ceil(max(x0, x1) + radius + 1))
            lo_y = int(math.floor(min(y0, y1) - radius - 1))
            hi_y = int(math.ceil(max(y0, y1) + radius + 1))
            dx, dy = x1 - x0, y1 - y0
            ll = dx * dx + dy * dy or 1e-9
            for y in range(max(0, lo_y), min(self.h, hi_y + 1)):
                py = y + 0.5
                for x in range(max(0, lo_x), min(self.w, hi_x + 1)):
                    pxx = x + 0.5
                    t = ((pxx - x0) * dx + (py - y0) * dy) / ll
                    t = 0.0 if t < 0 else 1.0 if t > 1 else t
                    ex, ey = pxx - (x0 + t * dx), py - (y0 + t * dy)
                    c = radius + 0.5 - math.sqrt(ex * ex + ey * ey)
                    if c > 0:
                        c = min(1.0, c)
                        key = (x, y)
                        if cover.get(key, 0) < c:
                            cover[key] = c
        for (x, y), c in cover.items():
            self.blend(x, y, color, c * alpha)

    def rows(self):
        return [bytes(max(0, min(255, int(round(v)))) for p in row for v in p) for row in self.px]


def arc(cx, cy, rx, ry, a0, a1, steps):
    pts = []
    for i in range(steps + 1):
        a = math.radians(a0 + (a1 - a0) * i / steps)
        pts.append((cx + rx * math.cos(a), cy + ry * math.sin(a)))
    return pts


def polyline(points):
    return list(zip(points[:-1], points[1:]))


# ------------------------------------------------------------------ wordmark

# Glyphs on a 4 x 6 grid, y downwards, as lists of polylines.
GLYPHS = {
    "C": [arc(2.1, 3, 2.1, 3, 40, 320, 28)],
    "O": [arc(2.0, 3, 2.0, 3, 0, 360, 36)],
    "R": [[(0, 6), (0, 0), (2.3, 0)] + arc(2.3, 1.5, 1.5, 1.5, -90, 90, 14)[1:] + [(0, 3)], [(1.7, 3), (3.7, 6)]],
    "V": [[(0, 0), (1.9, 6), (3.8, 0)]],
    "A": [[(0, 6), (1.9, 0), (3.8, 6)], [(0.85, 3.9), (2.95, 3.9)]],
    "N": [[(0, 6), (0, 0), (3.6, 6), (3.6, 0)]],
    "T": [[(0, 0), (4, 0)], [(2, 0), (2, 6)]],
    "H": [[(0, 0), (0, 6)], [(3.6, 0), (3.6, 6)], [(0, 3), (3.6, 3)]],
}
WIDTHS = {"C": 4.0, "O": 4.0, "R": 3.8, "V": 3.8, "A": 3.8, "N": 3.6, "T": 4.0, "H": 3.6}


def wordmark_segments(text, unit, spacing, x, y):
    segs = []
    cx = x
    for ch in text:
        for line in GLYPHS[ch]:
            pts = [(cx + px * unit, y + py * unit) for px, py in line]
            segs += polyline(pts)
        cx += (WIDTHS[ch] + spacing) * unit
    return segs, cx - spacing * unit - x


# ------------------------------------------------------------------ hero

def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def draw_hero():
    W, H = 1922, 818
    top, mid, low = (17, 21, 30), (30, 34, 44), (12, 12, 15)
    cv = Canvas(W, H, (0, 0, 0))
    # sky: vertical gradient with a faint glow behind the town
    for y in range(H):
        t = y / (H - 1)
        base = lerp(top, mid, t / 0.62) if t < 0.62 else lerp(mid, low, (t - 0.62) / 0.38)
        row = cv.px[y]
        for x in range(W):
            gx = (x - W * 0.66) / (W * 0.45)
            gy = (y - H * 0.60) / (H * 0.45)
            g = max(0.0, 1.0 - (gx * gx + gy * gy)) * 18
            row[x] = [base[0] + g * 0.9, base[1] + g * 0.55, base[2] + g * 0.35]

    # moon with a soft halo
    mx, my, mr = W * 0.80, H * 0.22, 38
    for y in range(int(my - 180), int(my + 180)):
        for x in range(int(mx - 180), int(mx + 180)):
            d = math.hypot(x + 0.5 - mx, y + 0.5 - my)
            if d < mr + 1:
                cv.blend(x, y, (226, 224, 214), min(1.0, mr + 0.5 - d))
            halo = max(0.0, 1.0 - d / 180) ** 2 * 0.10
            cv.blend(x, y, (200, 205, 215), halo)

    # hills, back to front
    def ridge(x, seed, amp, base):
        return base - amp * (
            0.55 * math.sin(x / 310.0 + seed)
            + 0.30 * math.sin(x / 133.0 + seed * 2.1)
            + 0.15 * math.sin(x / 57.0 + seed * 3.7)
        )

    layers = [
        (1.3, 40, H * 0.63, (26, 29, 37)),
        (4.2, 32, H * 0.72, (19, 21, 27)),
        (2.7, 22, H * 0.82, (13, 14, 18)),
    ]
    def hill(seed, amp, base, color):
        for x in range(W):
            r = ridge(x, seed, amp, base)
            y0 = int(math.floor(r))
            cv.blend(x, y0, color, 1.0 - (r - y0))
            for y in range(y0 + 1, H):
                cv.px[y][x] = list(color)

    for layer in layers[:2]:
        hill(*layer)

    # a small town on the middle ridge: houses, a water tower, a few lit windows
    town = (10, 11, 14)
    import random
    rnd = random.Random(42)
    x = 980
    lit = []
    while x < 1700:
        w = rnd.randint(34, 70)
        h = rnd.randint(26, 60)
        ground = int(ridge(x + w / 2, 4.2, 32, H * 0.72)) + 6
        for yy in range(ground - h, H):
            for xx in range(x, min(W, x + w)):
                cv.px[yy][xx] = list(town)
        # roof
        for i in range(w // 2 + 1):
            for yy in range(ground - h - i * 12 // max(1, w // 2), ground - h):
                for xx in (x + i, x + w - 1 - i):
                    if 0 <= xx < W:
                        cv.px[yy][xx] = list(town)
        if rnd.random() < 0.55:
            lit.append((x + rnd.randint(6, max(7, w - 12)), ground - h + rnd.randint(8, max(9, h - 14))))
        x += w + rnd.randint(4, 30)
    for wx, wy in lit:
        for yy in range(wy, wy + 7):
            for xx in range(wx, wx + 5):
                cv.blend(xx, yy, (232, 178, 92), 0.85)
    tx, tg = 1760, int(ridge(1760, 4.2, 32, H * 0.72)) + 4
    legs = [((tx - 22, tg), (tx - 14, tg - 120)), ((tx + 22, tg), (tx + 14, tg - 120)), ((tx - 18, tg - 40), (tx + 18, tg - 80)), ((tx + 18, tg - 40), (tx - 18, tg - 80))]
    cv.capsules(legs, 2.2, town)
    cv.capsules([((tx - 30, tg - 140), (tx + 30, tg - 140))], 18, town)
    cv.capsules([((tx - 34, tg - 160), (tx, tg - 176)), ((tx, tg - 176), (tx + 34, tg - 160))], 3, town)

    hill(*layers[2])

    # fog band over the lowest ridge
    for y in range(int(H * 0.70), H):
        t = (y - H * 0.70) / (H * 0.30)
        a = 0.10 * math.sin(math.pi * min(1.0, t * 1.4))
        if a <= 0:
            continue
        for x in range(W):
            cv.blend(x, y, (120, 126, 138), a * (0.7 + 0.3 * math.sin(x / 90.0)))

    # the wordmark, centred, with a dark shadow for legibility
    unit, spacing = 24, 1.5
    _, width = wordmark_segments("CORVANTH", unit, spacing, 0, 0)
    x0 = (W - width) / 2
    y0 = H * 0.5 - 3 * unit - 20
    segs, _ = wordmark_segments("CORVANTH", unit, spacing, x0, y0)
    shadow = [((a[0] + 5, a[1] + 7), (b[0] + 5, b[1] + 7)) for a, b in segs]
    cv.capsules(shadow, 13, (0, 0, 0), 0.45)
    cv.capsules(segs, 9.5, (236, 232, 222))
    # a thin rule under the wordmark, broken in the middle by a dot
    ry = y0 + 6 * unit + 42
    cv.capsules([((x0 + 40, ry), (W / 2 - 26, ry)), ((W / 2 + 26, ry), (x0 + width - 40, ry))], 1.4, (168, 60, 52))
    cv.capsules([((W / 2, ry), (W / 2, ry))], 5, (168, 60, 52))

    write_png(os.path.join(UI, "hero.png"), W, H, cv.rows(), 3)


# ------------------------------------------------------------------ logo

def draw_logo():
    S = 48
    cv = Canvas(S, S, (0, 0, 0, 0))
    # rounded square
    r = 11
    for y in range(S):
        for x in range(S):
            px, py = x + 0.5, y + 0.5
            qx = max(abs(px - S / 2) - (S / 2 - r), 0)
            qy = max(abs(py - S / 2) - (S / 2 - r), 0)
            d = math.hypot(qx, qy) - r
            a = min(1.0, max(0.0, 0.5 - d))
            if a > 0:
                t = y / S
                cv.blend(x, y, (int(30 - 10 * t), int(32 - 10 * t), int(40 - 12 * t), 255), a)
    # the bird: a crescent C whose upper end turns into a beak, and an eye
    c = arc(24, 25, 13, 13, 50, 320, 40)
    cv.capsules(polyline(c), 3.4, (236, 232, 222, 255))
    beak = [(c[-1][0], c[-1][1]), (c[-1][0] + 9, c[-1][1] + 3.5)]
    cv.capsules([tuple(beak)], 2.6, (236, 232, 222, 255))
    cv.capsules([((27.5, 17.5), (27.5, 17.5))], 2.2, (168, 60, 52, 255))
    write_png(os.path.join(UI, "logo.png"), S, S, cv.rows(), 4)


if __name__ == "__main__":
    draw_logo()
    draw_hero()
