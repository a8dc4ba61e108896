#!/usr/bin/env python3
"""Draws Marlune's committed images: the tray icon, the favicon and the sixteen avatars.

    python3 scripts/make-images.py        # needs Pillow with WebP (Debian: python3-pil)

Writes assets/icons/fist_tray.png, assets/public/favicon.ico and
assets/public/avatars/256-1.webp ... 256-16.webp. The build only uses the outputs, which are
committed; run this again only to change the drawings. Everything is drawn at four times the
final size and scaled down, which gives smooth edges without an antialiasing renderer.
"""

import io
import os
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SS = 4  # supersampling factor


# --------------------------------------------------------------------------------------------
# Mask helpers (mode "L", 255 = inside)


def blank(size):
    return Image.new("L", (size, size), 0)


def dilate(mask, r):
    """Grows a mask by about r pixels (a blurred, re-thresholded copy: rounds corners too)."""
    if r <= 0:
        return mask
    soft = mask.filter(ImageFilter.GaussianBlur(r / 2.0))
    return soft.point(lambda v: 255 if v > 6 else 0)


def erode(mask, r):
    return ImageChops.invert(dilate(ImageChops.invert(mask), r))


def rounded(size, box, radius):
    m = blank(size)
    ImageDraw.Draw(m).rounded_rectangle([c * SS for c in box], radius * SS, fill=255)
    return m


def union(*masks):
    out = masks[0]
    for m in masks[1:]:
        out = ImageChops.lighter(out, m)
    return out


# --------------------------------------------------------------------------------------------
# The fist: a raised right fist seen from the front: four curled fingers with rounded
# knuckles, the thumb folded across them, the back of the hand and the wrist. Drawn back to
# front like paper cut-outs: each part clears the lines behind it, then adds its own outline.

FIST_SIZE = 512
LINE = 28  # outline width at 512 px: about 1.2 px at a 22 px panel size
HALO = 9  # white rim around the lines so the icon shows on dark panels


def fist_parts(size):
    body = union(
        rounded(size, (116, 168, 398, 404), 64),  # back of the hand
        rounded(size, (178, 330, 340, 540), 30),  # wrist, running off the bottom edge
    )
    tops = (86, 66, 76, 100)  # knuckle heights: middle finger highest, little finger lowest
    fingers = [
        rounded(size, (116 + i * 70, tops[i], 116 + i * 70 + 72, 276), 36) for i in range(4)
    ]
    thumb = rounded(size, (90, 232, 326, 316), 42)
    return [body] + fingers + [thumb]


def fist_rgba(final_size):
    size = FIST_SIZE * SS
    w = LINE * SS
    lines = blank(size)
    for part in fist_parts(size):
        lines = ImageChops.subtract(lines, erode(part, w // 2))
        ring = ImageChops.subtract(dilate(part, w // 2), erode(part, w // 2))
        lines = ImageChops.lighter(lines, ring)
    halo = dilate(lines, HALO * SS)

    # Grey is defined everywhere (black on the lines, white elsewhere) so that the colour and
    # the coverage can be scaled independently without dark fringes.
    grey = ImageChops.invert(lines)
    grey = grey.resize((final_size, final_size), Image.LANCZOS)
    alpha = halo.resize((final_size, final_size), Image.LANCZOS)
    return Image.merge("RGBA", (grey, grey, grey, alpha))


# --------------------------------------------------------------------------------------------
# Avatars: flat head-and-shoulders portraits on a coloured disc, transparent outside it.

AVATAR_SIZE = 255

SKINS = ["#f6d2b8", "#e8b48f", "#c68a62", "#8d5a3b", "#5c3a24", "#f1c7a1"]
HAIRS = ["#2b1d14", "#5a3720", "#a0522d", "#d9a441", "#e8e0d0", "#1c1c1c", "#7b3f8c", "#c0392b"]
BACKS = [
    "#4f86c6", "#e07a5f", "#81b29a", "#f2cc8f", "#9c89b8", "#f4a261", "#2a9d8f", "#e76f51",
    "#6d597a", "#90be6d", "#277da1", "#f9844a", "#b56576", "#43aa8b", "#577590", "#ffb4a2",
]
SHIRTS = ["#264653", "#3d405b", "#ffffff", "#d62828", "#003049", "#f77f00", "#6a4c93",
          "#1d3557", "#2b9348", "#e9c46a"]
STYLES = ["short", "long", "bun", "bald", "curly", "side", "spiky", "bob"]


def hexrgb(h):
    return tuple(int(h[i:i + 2], 16) for i in (1, 3, 5))


def darker(rgb, f=0.78):
    return tuple(int(c * f) for c in rgb)


def avatar(index):
    rnd = random.Random(1000 + index)  # fixed seeds: the same files on every run
    n = AVATAR_SIZE * SS
    s = n / 100.0  # drawing units: 0..100 across

    def box(x0, y0, x1, y1):
        return [x0 * s, y0 * s, x1 * s, y1 * s]

    back = hexrgb(BACKS[index])
    skin = hexrgb(SKINS[index % len(SKINS)])
    hair = hexrgb(HAIRS[(index * 3) % len(HAIRS)])
    shirt = hexrgb(SHIRTS[(index * 7 + 3) % len(SHIRTS)])
    style = STYLES[index % len(STYLES)]
    if shirt == back:
        shirt = darker(back, 0.6)

    img = Image.new("RGB", (n, n), back)
    d = ImageDraw.Draw(img)

    # Long hair falls behind the head and shoulders.
    if style in ("long", "bob"):
        bottom = 78 if style == "long" else 62
        d.rounded_rectangle(box(27, 22, 73, bottom), 16 * s, fill=hair)

    # Shoulders and neck.
    d.ellipse(box(14, 70, 86, 130), fill=shirt)
    d.rectangle(box(42, 52, 58, 74), fill=darker(skin, 0.88))
    d.pieslice(box(40, 62, 60, 80), 0, 180, fill=darker(skin, 0.88))  # collar opening

    # Head and ears.
    d.ellipse(box(27, 37, 35, 51), fill=skin)
    d.ellipse(box(65, 37, 73, 51), fill=skin)
    d.ellipse(box(31, 20, 69, 64), fill=skin)

    # Hair on top.
    if style == "short":
        d.chord(box(30, 17, 70, 52), 180, 360, fill=hair)
    elif style == "long":
        d.chord(box(29, 17, 71, 50), 175, 365, fill=hair)
    elif style == "bob":
        d.chord(box(29, 17, 71, 50), 180, 360, fill=hair)
    elif style == "bun":
        d.ellipse(box(41, 6, 59, 23), fill=hair)
        d.chord(box(30, 17, 70, 50), 180, 360, fill=hair)
    elif style == "bald":
        d.chord(box(29, 30, 33, 44), 90, 270, fill=hair)
        d.chord(box(67, 30, 71, 44), 270, 450, fill=hair)
    elif style == "curly":
        for cx, cy in [(34, 30), (42, 22), (50, 20), (58, 22), (66, 30), (38, 25), (62, 25)]:
            d.ellipse(box(cx - 8, cy - 8, cx + 8, cy + 8), fill=hair)
    elif style == "side":
        d.chord(box(30, 17, 70, 50), 180, 360, fill=hair)
        d.pieslice(box(28, 10, 62, 38), 0, 90, fill=hair)  # fringe swept to one side
    elif style == "spiky":
        d.chord(box(31, 22, 69, 46), 180, 360, fill=hair)
        for x in range(33, 68, 7):
            d.polygon([(x * s, 32 * s), ((x + 3.5) * s, 14 * s), ((x + 7) * s, 32 * s)], fill=hair)

    # A simple face: eyes and a smile, with a beard or glasses on some.
    ink = (40, 30, 30)
    d.ellipse(box(40, 40, 44, 45), fill=ink)
    d.ellipse(box(56, 40, 60, 45), fill=ink)
    if index % 5 == 2:
        d.chord(box(33, 44, 67, 66), 0, 180, fill=hair)  # beard
        d.arc(box(43, 48, 57, 56), 20, 160, fill=skin, width=int(1.6 * s))
    else:
        d.arc(box(43, 47, 57, 56), 20, 160, fill=ink, width=int(1.6 * s))
    if index % 4 == 3:
        for x in (36, 52):
            d.rounded_rectangle(box(x, 37, x + 12, 47), 3 * s, outline=(30, 30, 30),
                                width=int(1.5 * s))
        d.line(box(48, 41, 52, 41), fill=(30, 30, 30), width=int(1.5 * s))
    if rnd.random() < 0.5:
        d.ellipse(box(35, 47, 40, 51), fill=darker(skin, 0.93))  # cheeks
        d.ellipse(box(60, 47, 65, 51), fill=darker(skin, 0.93))

    disc = blank(n)
    ImageDraw.Draw(disc).ellipse([0, 0, n - 1, n - 1], fill=255)
    img = img.resize((AVATAR_SIZE, AVATAR_SIZE), Image.LANCZOS)
    alpha = disc.resize((AVATAR_SIZE, AVATAR_SIZE), Image.LANCZOS)
    img.putalpha(alpha)
    return img


# --------------------------------------------------------------------------------------------


def main():
    icons = os.path.join(ROOT, "assets", "icons")
    public = os.path.join(ROOT, "assets", "public")
    avatars = os.path.join(public, "avatars")
    for d in (icons, avatars):
        os.makedirs(d, exist_ok=True)

    tray = fist_rgba(FIST_SIZE)
    tray.save(os.path.join(icons, "fist_tray.png"), optimize=True)

    tray.save(os.path.join(public, "favicon.ico"), sizes=[(16, 16), (32, 32), (48, 48)])

    for i in range(16):
        path = os.path.join(avatars, f"256-{i + 1}.webp")
        avatar(i).save(path, "WEBP", quality=80, method=6)

    for p in [os.path.join(icons, "fist_tray.png"), os.path.join(public, "favicon.ico")] + [
            os.path.join(avatars, f"256-{i + 1}.webp") for i in range(16)]:
        print(f"{os.path.relpath(p, ROOT)}: {os.path.getsize(p)} bytes")


if __name__ == "__main__":
    main()
