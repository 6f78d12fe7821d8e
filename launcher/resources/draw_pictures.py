#!/usr/bin/env python3
"""Draws the launcher's two pictures: the banner autorun.png and the window icon parvek.xpm.

Standard library only. The shapes are signed distance functions (negative inside, in drawing
units); a pixel is covered by 0.5 - distance in pixels, clamped to 0..1, which anti-aliases every
edge. Run it from anywhere; it writes both files beside itself. The output is reproducible.

Banner: 300 x 200, 8-bit RGBA, every alpha 255, white background, the product's emblem at the
left, the collection's emblem above the collection's name at the right, all drawn content within
columns 30..270 and rows 10..199. Its pixel data is stored in uncompressed deflate blocks.
Icon: XPM 3, 101 x 128, the product's emblem alone on a transparent background, with exactly
ICON_COLOURS opaque colours and ICON_TRANSPARENT transparent pixels.
"""

import math
import os
import struct
import zlib

BANNER_W, BANNER_H = 300, 200
ICON_W, ICON_H = 101, 128
ICON_COLOURS = 3809  # opaque colours; the transparent one comes on top
ICON_TRANSPARENT = 6981
PNG_TIME = (2026, 12, 22, 12, 0, 0)  # fixed, so that the file is reproducible


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def hexrgb(s):
    return tuple(int(s[i:i + 2], 16) for i in (1, 3, 5))


# ---- distance functions -------------------------------------------------------------------

def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    ll = dx * dx + dy * dy
    t = 0.0 if ll == 0 else clamp(((px - ax) * dx + (py - ay) * dy) / ll)
    ex, ey = px - (ax + t * dx), py - (ay + t * dy)
    return math.hypot(ex, ey)


def polygon(points):
    """Signed distance to a closed polygon (even-odd inside test)."""
    edges = list(zip(points, points[1:] + points[:1]))

    def sdf(x, y):
        d = float("inf")
        inside = False
        for (ax, ay), (bx, by) in edges:
            d = min(d, seg_dist(x, y, ax, ay, bx, by))
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                inside = not inside
        return -d if inside else d

    return sdf


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def capsule(ax, ay, bx, by, half):
    return lambda x, y: seg_dist(x, y, ax, ay, bx, by) - half


def arc(cx, cy, r, start, end, half):
    """Stroke along a circle from angle start to end (degrees, clockwise on screen)."""
    a0, a1 = math.radians(start), math.radians(end)
    e0 = (cx + r * math.cos(a0), cy + r * math.sin(a0))
    e1 = (cx + r * math.cos(a1), cy + r * math.sin(a1))
    span = (end - start) % 360 or 360

    def sdf(x, y):
        ang = math.degrees(math.atan2(y - cy, x - cx))
        if (ang - start) % 360 <= span:
            return abs(math.hypot(x - cx, y - cy) - r) - half
        return min(math.hypot(x - e0[0], y - e0[1]), math.hypot(x - e1[0], y - e1[1])) - half

    return sdf


def union(*fs):
    return lambda x, y: min(f(x, y) for f in fs)


def quad(p0, p1, p2, n=12):
    """Points of a quadratic curve, without its first point."""
    out = []
    for i in range(1, n + 1):
        t = i / n
        out.append(((1 - t) ** 2 * p0[0] + 2 * (1 - t) * t * p1[0] + t * t * p2[0],
                    (1 - t) ** 2 * p0[1] + 2 * (1 - t) * t * p1[1] + t * t * p2[1]))
    return out


def polyline(points, half):
    return union(*[capsule(a[0], a[1], b[0], b[1], half) for a, b in zip(points, points[1:])])


class Layer:
    """One shape painted with one colour function, both in drawing units."""

    def __init__(self, sdf, colour, box):
        self.sdf, self.colour, self.box = sdf, colour, box  # box: x0, y0, x1, y1


def flat(c):
    c = hexrgb(c)
    return lambda x, y: c


def vgrad(top, bottom, y0, y1):
    a, b = hexrgb(top), hexrgb(bottom)
    return lambda x, y: mix(a, b, clamp((y - y0) / (y1 - y0)))


# ---- the product's emblem: a shield with a rising sun over an open book -------------------
# Drawing units: the shield spans x 0..80 and y 2..106.

EW, EH = 80.0, 106.0


def shield_points():
    pts = [(0.0, 8.0)] + quad((0, 8), (40, -4), (80, 8))
    pts += [(80.0, 52.0)] + quad((80, 52), (80, 88), (40, EH))
    pts += quad((40, EH), (0, 88), (0, 52))
    return pts


def emblem_layers():
    shield = polygon(shield_points())
    box = (-1, -1, EW + 1, EH + 1)
    layers = [
        Layer(shield, flat("#6b4a0c"), box),  # dark rim: the silhouette
        Layer(lambda x, y: shield(x, y) + 1.3, vgrad("#f7d774", "#b07d12", 0, EH), box),
        Layer(lambda x, y: shield(x, y) + 5.0, lambda x, y: sky(x, y), box),
        Layer(lambda x, y: abs(shield(x, y) + 7.6) - 0.55, vgrad("#f3cf6a", "#c08d1c", 0, EH), box),
    ]
    # The sun rises behind the book: rays, then the disc.
    cx, cy = 40.0, 52.0
    for i in range(9):
        a = math.radians(196 + i * 18.5)
        w = math.radians(4.2)
        tri = [(cx + 15 * math.cos(a - w), cy + 15 * math.sin(a - w)),
               (cx + 27 * math.cos(a), cy + 27 * math.sin(a)),
               (cx + 15 * math.cos(a + w), cy + 15 * math.sin(a + w))]
        layers.append(Layer(polygon(tri), vgrad("#ffe89a", "#f0a830", 25, 52), (10, 20, 70, 56)))
    layers.append(Layer(circle(cx, cy, 12.5), vgrad("#fff1b8", "#f39c12", 39, 60), (26, 38, 54, 66)))
    # The open book: cover, pages, lines, spine.
    cover = polygon([(40, 57), (71, 53), (71, 84), (40, 92), (9, 84), (9, 53)])
    layers.append(Layer(cover, vgrad("#b5442c", "#7a2414", 52, 92), (8, 52, 72, 93)))
    left = [(40.0, 58.0)] + quad((40, 58), (27, 50), (13, 53)) + [(13.0, 81.0)] + \
        quad((13, 81), (27, 78), (40, 88))
    right = [(80 - x, y) for x, y in left]
    page = lambda x, y: mix(hexrgb("#fffaf0"), hexrgb("#e8d9b5"), clamp(1 - abs(x - 40) / 27))
    layers.append(Layer(polygon(left), page, (12, 49, 41, 89)))
    layers.append(Layer(polygon(right), page, (39, 49, 68, 89)))
    ink = vgrad("#b89f6c", "#9c8350", 58, 86)
    for k in range(4):
        dy = 7 + k * 5.5
        line = [(x, y + dy) for x, y in quad((38, 58), (27, 50.5), (16, 53.5), 6)]
        layers.append(Layer(polyline(line, 0.55), ink, (14, 55 + dy - 6, 40, 60 + dy)))
        mirrored = [(80 - x, y) for x, y in line]
        layers.append(Layer(polyline(mirrored, 0.55), ink, (40, 55 + dy - 6, 66, 60 + dy)))
    layers.append(Layer(capsule(40, 58, 40, 87, 0.7), flat("#8f7a4a"), (38, 56, 42, 89)))
    return layers


SKY_TOP, SKY_BOTTOM, SKY_GLOW = hexrgb("#3b8fd6"), hexrgb("#0b355e"), hexrgb("#7cc4f2")


def sky(x, y):
    c = mix(SKY_TOP, SKY_BOTTOM, clamp((y - 6) / (EH - 6)))
    glow = clamp(1 - math.hypot(x - 40, y - 48) / 46) ** 1.5
    return mix(c, SKY_GLOW, glow * 0.55)


# ---- the collection's emblem and name (banner units) --------------------------------------

def collection_layers(cx, cy, r):
    box = (cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1)
    ring = circle(cx, cy, r)
    green = lambda x, y: mix(hexrgb("#1f9a6e"), hexrgb("#0b4f39"), clamp((y - cy + r) / (2 * r)))
    layers = [
        Layer(ring, flat("#0a3d2c"), box),
        Layer(lambda x, y: ring(x, y) + 1.3, green, box),
        Layer(lambda x, y: abs(ring(x, y) + 5.5) - 0.7, flat("#e6bd4f"), box),
    ]
    # Two squares turned against each other make an eight-pointed star.
    s = r * 0.70
    squares = [polygon([(cx + s * math.cos(math.radians(a + 90 * k)),
                         cy + s * math.sin(math.radians(a + 90 * k))) for k in range(4)])
               for a in (0, 45)]
    star = union(*squares)
    gold = lambda x, y: mix(hexrgb("#fbe08a"), hexrgb("#c8901c"), clamp((y - cy + s) / (2 * s)))
    layers.append(Layer(star, flat("#7d5a0f"), box))
    layers.append(Layer(lambda x, y: star(x, y) + 1.2, gold, box))
    layers.append(Layer(circle(cx, cy, s * 0.42), flat("#7d5a0f"), box))
    layers.append(Layer(circle(cx, cy, s * 0.42 - 1.2), green, box))
    layers.append(Layer(circle(cx, cy, s * 0.16), gold, box))
    return layers


def name_layer(x0, base, cap, xh, sw):
    """The word "Zentha" in a geometric sans, as strokes of width sw; returns layer and width."""
    hs = sw / 2
    rc = (xh - sw) / 2
    cy = base - xh / 2
    parts = []
    x = x0

    def bowl_w():
        return 2 * rc + sw

    # Z
    w = cap * 0.62
    parts += [capsule(x + hs, base - cap + hs, x + w - hs, base - cap + hs, hs),
              capsule(x + w - hs, base - cap + hs, x + hs, base - hs, hs),
              capsule(x + hs, base - hs, x + w - hs, base - hs, hs)]
    x += w + sw
    # e
    c = x + hs + rc
    parts += [arc(c, cy, rc, 40, 360, hs), capsule(x + hs, cy, x + hs + 2 * rc, cy, hs)]
    x += bowl_w() + sw
    # n
    parts += [capsule(x + hs, base - xh + hs, x + hs, base - hs, hs),
              arc(x + hs + rc, cy, rc, 180, 360, hs),
              capsule(x + hs + 2 * rc, cy, x + hs + 2 * rc, base - hs, hs)]
    x += bowl_w() + sw
    # t
    tw = xh * 0.62
    stem = x + tw / 2
    parts += [capsule(stem, base - cap * 0.9, stem, base - hs - 2, hs),
              arc(stem + 2.6, base - hs - 2.6, 2.6, 90, 180, hs),
              capsule(x + hs, base - xh + hs, x + tw - hs, base - xh + hs, hs)]
    x += tw + sw
    # h
    parts += [capsule(x + hs, base - cap + hs, x + hs, base - hs, hs),
              arc(x + hs + rc, cy, rc, 180, 360, hs),
              capsule(x + hs + 2 * rc, cy, x + hs + 2 * rc, base - hs, hs)]
    x += bowl_w() + sw
    # a
    parts += [circle_stroke(x + hs + rc, cy, rc, hs),
              capsule(x + hs + 2 * rc, base - xh + hs, x + hs + 2 * rc, base - hs, hs)]
    x += bowl_w()
    colour = vgrad("#1d4f7c", "#0f2a44", base - cap, base)
    return Layer(union(*parts), colour, (x0 - 1, base - cap - 1, x + 1, base + 1)), x - x0


def circle_stroke(cx, cy, r, half):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - half


# ---- rendering ----------------------------------------------------------------------------

def paint(layers, px, py, scale, ox, oy, base):
    """Colour of pixel (px, py) over base (None: nothing); layers in drawing units."""
    x, y = (px + 0.5 - ox) / scale, (py + 0.5 - oy) / scale
    m = 1.0 / scale
    col = base
    for layer in layers:
        x0, y0, x1, y1 = layer.box
        if x < x0 - m or x > x1 + m or y < y0 - m or y > y1 + m:
            continue
        cov = clamp(0.5 - layer.sdf(x, y) * scale)
        if cov <= 0:
            continue
        lc = layer.colour(x, y)
        col = lc if col is None else mix(col, lc, cov)
    return col


def draw_banner(emblem, scale, ox, oy):
    white = (255.0, 255.0, 255.0)
    cx, cy, r = 220.0, 62.0, 42.0
    right = collection_layers(cx, cy, r)
    name, width = name_layer(0, 0, 20, 14, 3.0)
    # Centre the name under the collection's emblem.
    nx, nbase = cx - width / 2, 156.0
    name, _ = name_layer(nx, nbase, 20, 14, 3.0)
    right.append(name)
    rows = []
    for py in range(BANNER_H):
        row = []
        for px in range(BANNER_W):
            c = paint(emblem, px, py, scale, ox, oy, white)
            c = paint(right, px, py, 1.0, 0.0, 0.0, c)
            row.append(tuple(int(round(clamp(v, 0, 255))) for v in c))
        rows.append(row)
    return rows


def write_png(path, rows):
    raw = b"".join(b"\x00" + bytes(v for px in row for v in (*px, 255)) for row in rows)
    # zlib stream of stored deflate blocks (no compression), at most 32768 bytes each.
    blocks = []
    for off in range(0, len(raw), 32768):
        part = raw[off:off + 32768]
        last = 1 if off + 32768 >= len(raw) else 0
        blocks.append(struct.pack("<BHH", last, len(part), len(part) ^ 0xFFFF) + part)
    stream = b"\x78\x01" + b"".join(blocks) + struct.pack(">I", zlib.adler32(raw))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + \
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    h, w = len(rows), len(rows[0])
    out = [b"\x89PNG\r\n\x1a\n",
           chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)),
           chunk(b"sRGB", b"\x00"),                                  # perceptual
           chunk(b"bKGD", struct.pack(">HHH", 255, 255, 255)),       # white
           chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1)),       # 72 dpi
           chunk(b"tIME", struct.pack(">HBBBBB", *PNG_TIME))]
    for off in range(0, len(stream), 8192):
        out.append(chunk(b"IDAT", stream[off:off + 8192]))
    out.append(chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(b"".join(out))


def icon_pixels(emblem):
    """Opaque colours (None for transparent) of the icon, exactly ICON_W*ICON_H-ICON_TRANSPARENT
    opaque ones: the pixels deepest inside the silhouette."""
    opaque = ICON_W * ICON_H - ICON_TRANSPARENT
    silhouette = emblem[0].sdf

    def place(scale):
        # A quarter pixel off the centre keeps the straight sides of the shield from running
        # through pixel centres, where the choice of edge pixels would leave a dotted line.
        return scale, (ICON_W - EW * scale) / 2 + 0.25, (ICON_H - EH * scale) / 2 + scale

    def depths(scale):
        s, ox, oy = place(scale)
        return [(silhouette((px + 0.5 - ox) / s, (py + 0.5 - oy) / s) * s, py, px)
                for py in range(ICON_H) for px in range(ICON_W)]

    # Size the shield so that its own edge holds about the wanted number of pixels.
    lo, hi = 0.5, 1.3
    for _ in range(30):
        mid = (lo + hi) / 2
        if sum(1 for d in depths(mid) if d[0] < 0) < opaque:
            lo = mid
        else:
            hi = mid
    scale = hi
    chosen = set((py, px) for _, py, px in sorted(depths(scale))[:opaque])
    s, ox, oy = place(scale)
    grid = [[None] * ICON_W for _ in range(ICON_H)]
    for py, px in chosen:
        grid[py][px] = tuple(int(round(clamp(v, 0, 255))) for v in paint(emblem, px, py, s, ox, oy, None))
    return grid, scale


def fit_colour_count(grid, wanted):
    """Makes the opaque pixels use exactly `wanted` colours by changes of a few units: merges a
    colour used once into the nearest colour of a neighbour, or moves one pixel of a shared
    colour to the nearest unused colour."""
    def counts():
        c = {}
        for row in grid:
            for px in row:
                if px is not None:
                    c[px] = c.get(px, 0) + 1
        return c

    def nearest_neighbour(y, x, c):
        """(squared distance, colour) of the nearest other opaque colour among the four
        neighbours of (y, x), or None."""
        best = None
        for dy, dx in ((0, 1), (1, 0), (0, -1), (-1, 0)):
            yy, xx = y + dy, x + dx
            if 0 <= yy < ICON_H and 0 <= xx < ICON_W and grid[yy][xx] not in (None, c):
                n = grid[yy][xx]
                d = sum((a - b) ** 2 for a, b in zip(c, n))
                if best is None or d < best[0]:
                    best = (d, n)
        return best

    used = counts()
    cells = [(y, x) for y in range(ICON_H) for x in range(ICON_W) if grid[y][x] is not None]
    if len(used) > wanted:
        cand = []
        for y, x in cells:
            c = grid[y][x]
            if used[c] != 1:
                continue
            best = nearest_neighbour(y, x, c)
            if best:
                cand.append((best[0], y, x))
        cand.sort()
        for _, y, x in cand:
            if len(used) == wanted:
                break
            c = grid[y][x]
            if used.get(c) != 1:
                continue
            best = nearest_neighbour(y, x, c)
            if best is None:
                continue
            del used[c]
            grid[y][x] = best[1]
            used[best[1]] += 1
    steps = [(dr, dg, db) for dr in (-1, 0, 1) for dg in (-1, 0, 1) for db in (-2, -1, 0, 1, 2)]
    steps.sort(key=lambda s: s[0] ** 2 + s[1] ** 2 + s[2] ** 2)
    for y, x in cells:
        if len(used) >= wanted:
            break
        c = grid[y][x]
        if used[c] < 2:
            continue
        for s in steps[1:]:
            n = tuple(clamp(a + b, 0, 255) for a, b in zip(c, s))
            if n not in used:
                used[c] -= 1
                used[n] = 1
                grid[y][x] = n
                break
    if len(used) != wanted:
        raise SystemExit("icon has %d colours, wanted %d" % (len(used), wanted))


# Key characters: printable ASCII without the quote and backslash of C strings, and without
# '/', '*' and '?', which could start a comment or a trigraph. The first key is two blanks.
KEY_CHARS = "".join(chr(c) for c in range(32, 127) if chr(c) not in "\"\\/*?")


def write_xpm(path, grid):
    order = []
    index = {}
    for row in grid:
        for px in row:
            if px is not None and px not in index:
                index[px] = len(order) + 1
                order.append(px)
    n = len(KEY_CHARS)

    def key(i):
        return KEY_CHARS[i % n] + KEY_CHARS[i // n]

    lines = ["/* XPM */", "static char * parvek_xpm[] = {",
             '"%d %d %d 2",' % (ICON_W, ICON_H, len(order) + 1), '"%s\tc None",' % key(0)]
    for i, c in enumerate(order):
        lines.append('"%s\tc #%02X%02X%02X",' % (key(i + 1), *c))
    for y, row in enumerate(grid):
        text = "".join(key(0) if px is None else key(index[px]) for px in row)
        lines.append('"%s"%s' % (text, "," if y + 1 < ICON_H else "};"))
    with open(path, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    emblem = emblem_layers()
    grid, icon_scale = icon_pixels(emblem)
    fit_colour_count(grid, ICON_COLOURS)
    write_xpm(os.path.join(here, "parvek.xpm"), grid)
    # The same emblem at the left of the banner, standing on its bottom row.
    scale = 1.66
    rows = draw_banner(emblem, scale, 32.0, BANNER_H - EH * scale)
    ink = [(x, y) for y, row in enumerate(rows) for x, px in enumerate(row) if px != (255,) * 3]
    xs, ys = [x for x, _ in ink], [y for _, y in ink]
    if min(xs) < 30 or max(xs) > 270 or min(ys) < 10 or max(ys) != BANNER_H - 1:
        raise SystemExit("banner content spans x %d..%d, y %d..%d" % (min(xs), max(xs), min(ys), max(ys)))
    write_png(os.path.join(here, "autorun.png"), rows)
    for name in ("autorun.png", "parvek.xpm"):
        data = open(os.path.join(here, name), "rb").read()
        packed = len(zlib.compress(data, 6)) + 4
        print("%s: %d bytes, %d%% smaller under zlib" % (name, len(data), 100 - 100 * packed // len(data)))
    print("banner content: x %d..%d, y %d..%d; icon scale %.3f" % (min(xs), max(xs), min(ys), max(ys), icon_scale))


if __name__ == "__main__":
    main()
