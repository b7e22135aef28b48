// Draws the product wordmark as two filled SVG paths from simple geometric shapes (bars, rings,
// ring sectors and slanted strokes), so that the picture owes nothing to any font.
//   node ui/tools/draw_wordmark.mjs > ui/assets/brivano-vesk-wordmark.svg
// Every shape is emitted clockwise on screen: with the nonzero fill rule overlapping shapes then
// merge, and only a ring's own inner outline (drawn the other way) cuts a hole.

const CAP = 700; // cap height; the baseline is at y = CAP
const XH = 500; // x-height
const XTOP = CAP - XH;
const W = 104; // stroke weight
const GAP = 56; // space between letters
const KERN = { Ve: -70 }; // pairs that need less room
const SPACE = 230; // space between the words
const VIEW_W = 4895;
const VIEW_H = 1000;

const rad = (deg) => (deg * Math.PI) / 180;
const pt = (cx, cy, rx, ry, deg) => [cx + rx * Math.cos(rad(deg)), cy + ry * Math.sin(rad(deg))];

function area(points) {
  let a = 0;
  for (let i = 0; i < points.length; i++) {
    const [x0, y0] = points[i];
    const [x1, y1] = points[(i + 1) % points.length];
    a += x0 * y1 - x1 * y0;
  }
  return a / 2;
}

// A shape is a list of path commands in absolute coordinates: ['M', x, y], ['L', x, y],
// ['A', rx, ry, rotation, large, sweep, x, y], ['Z'].
function poly(points) {
  const p = area(points) < 0 ? [...points].reverse() : points; // positive area = clockwise (y down)
  return [['M', ...p[0]], ...p.slice(1).map((q) => ['L', ...q]), ['Z']];
}
const rect = (x0, y0, x1, y1) => poly([[x0, y0], [x1, y0], [x1, y1], [x0, y1]]);

function ellipse(cx, cy, rx, ry, clockwise) {
  const s = clockwise ? 1 : 0;
  return [
    ['M', cx + rx, cy],
    ['A', rx, ry, 0, 0, s, cx - rx, cy],
    ['A', rx, ry, 0, 0, s, cx + rx, cy],
    ['Z'],
  ];
}
const ring = (cx, cy, rx, ry) => [...ellipse(cx, cy, rx, ry, true), ...ellipse(cx, cy, rx - W, ry - W, false)];
const disc = (cx, cy, r) => ellipse(cx, cy, r, r, true);

// The part of a ring between two angles, clockwise from a0 to a1 (degrees, 0 = right, 90 = down).
function sector(cx, cy, rx, ry, a0, a1) {
  const large = a1 - a0 > 180 ? 1 : 0;
  const [ox0, oy0] = pt(cx, cy, rx, ry, a0);
  const [ox1, oy1] = pt(cx, cy, rx, ry, a1);
  const [ix1, iy1] = pt(cx, cy, rx - W, ry - W, a1);
  const [ix0, iy0] = pt(cx, cy, rx - W, ry - W, a0);
  return [
    ['M', ox0, oy0],
    ['A', rx, ry, 0, large, 1, ox1, oy1],
    ['L', ix1, iy1],
    ['A', rx - W, ry - W, 0, large, 0, ix0, iy0],
    ['Z'],
  ];
}

// A V-shaped stroke pair from the top line `top` down to the baseline, `d` wide horizontally.
function vee(width, top, d) {
  const mid = width / 2;
  const t = (mid - d) / (mid - d / 2);
  const apex = top + t * (CAP - top);
  return poly([[0, top], [d, top], [mid, apex], [width - d, top], [width, top], [mid + d / 2, CAP], [mid - d / 2, CAP]]);
}

// A slanted bar between two horizontal edges: centre x at the top and at the bottom, `d` wide.
const slant = (xTop, yTop, xBottom, yBottom, d) =>
  poly([[xTop - d / 2, yTop], [xTop + d / 2, yTop], [xBottom + d / 2, yBottom], [xBottom - d / 2, yBottom]]);

const glyphs = {
  B: () => {
    const mid = 322;
    const r1 = (mid + W / 2) / 2;
    const r2 = (CAP - (mid - W / 2)) / 2;
    const width = 440;
    const xa1 = width - 40 - r1;
    const xa2 = width - r2;
    return [width, [
      rect(0, 0, W, CAP),
      rect(0, 0, xa1, W),
      sector(xa1, r1, r1, r1, 270, 450),
      rect(0, mid - W / 2, Math.max(xa1, xa2), mid + W / 2),
      sector(xa2, CAP - r2, r2, r2, 270, 450),
      rect(0, CAP - W, xa2, CAP),
    ]];
  },
  r: () => [300, [rect(0, XTOP, W, CAP), sector(220, XTOP + 220, 220, 220, 180, 290)]],
  i: () => [W, [rect(0, XTOP, W, CAP), disc(W / 2, XTOP - 122, 64)]],
  v: () => [480, [vee(480, XTOP, 132)]],
  a: () => [480, [ring(240, XTOP + XH / 2, 240, XH / 2), rect(480 - W, XTOP, 480, CAP)]],
  n: () => [440, [rect(0, XTOP, W, CAP), sector(220, XTOP + 220, 220, 220, 180, 360), rect(440 - W, XTOP + 220, 440, CAP)]],
  o: () => [520, [ring(260, XTOP + XH / 2, 260, XH / 2)]],
  V: () => [620, [vee(620, 0, 142)]],
  e: () => {
    const cy = XTOP + XH / 2;
    return [500, [sector(250, cy, 250, XH / 2, 38, 360), rect(W / 2, cy - W / 2, 500, cy + W / 2)]];
  },
  s: () => {
    const rx = 200;
    const ry = (XH + W) / 4;
    return [400, [sector(rx, XTOP + ry, rx, ry, 90, 328), sector(rx, CAP - ry, rx, ry, 270, 508)]];
  },
  k: () => {
    const d = 140;
    const width = 440;
    // The arm runs from inside the stem up to the x-height at the right; its lower end is cut
    // vertically inside the stem so nothing sticks out below it.
    const inStem = W / 2;
    const armLowY = XTOP + 380;
    const slope = (armLowY - XTOP) / (width - inStem);
    const armHighY = XTOP + slope * (width - d - inStem);
    const arm = poly([[width - d, XTOP], [width, XTOP], [inStem, armLowY], [inStem, armHighY]]);
    // The leg starts on the arm's centre line, where the arm is exactly as wide as the leg.
    const legTopX = inStem + 0.42 * (width - d / 2 - inStem);
    const legTopY = armLowY - slope * (legTopX + d / 2 - inStem);
    return [width, [rect(0, 0, W, CAP), arm, slant(legTopX, legTopY, width - d / 2, CAP, d)]];
  },
};

function layout(words) {
  let x = 0;
  const placed = words.map((word, wi) => {
    if (wi > 0) x += SPACE - GAP;
    const shapes = [];
    [...word].forEach((ch, i) => {
      const [width, parts] = glyphs[ch]();
      for (const part of parts) shapes.push({ dx: x, cmds: part });
      x += width + GAP + (KERN[ch + (word[i + 1] ?? '')] ?? 0);
    });
    return shapes;
  });
  return [placed, x - GAP];
}

const [words, totalWidth] = layout(['Brivano', 'Vesk']);
const scale = Math.min((VIEW_W * 0.99) / totalWidth, (VIEW_H * 0.7) / CAP);
const offX = (VIEW_W - totalWidth * scale) / 2;
const offY = (VIEW_H - CAP * scale) / 2;
const n = (v) => String(Math.round(v * 10) / 10);

function pathData(shapes) {
  const out = [];
  for (const { dx, cmds } of shapes) {
    for (const c of cmds) {
      const X = (x) => n(offX + (x + dx) * scale);
      const Y = (y) => n(offY + y * scale);
      if (c[0] === 'M' || c[0] === 'L') out.push(`${c[0]}${X(c[1])} ${Y(c[2])}`);
      else if (c[0] === 'A') out.push(`A${n(c[1] * scale)} ${n(c[2] * scale)} 0 ${c[4]} ${c[5]} ${X(c[6])} ${Y(c[7])}`);
      else out.push('Z');
    }
  }
  return out.join('');
}

process.stdout.write(
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${VIEW_W} ${VIEW_H}" width="${VIEW_W}" height="${VIEW_H}">` +
    `<path fill="#fff" d="${pathData(words[0])}"/>` +
    `<path fill="#3cd2ff" d="${pathData(words[1])}"/></svg>\n`,
);
