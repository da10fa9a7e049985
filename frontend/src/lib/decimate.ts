// Reduces a waveform to what a plot of a given pixel width can show: per pixel column the first
// and the last sample position, carrying each series' minimum and maximum in the order they occur.
// Peaks survive (a spike one sample wide still reaches its height) and the cost of drawing stays
// proportional to the width, not to the number of samples.

export interface Decimated {
  x: Float64Array;
  ys: Float64Array[];
  /** True when the samples were reduced; false when the visible samples are returned as they are. */
  reduced: boolean;
}

/** First index i with x[i] >= v in an ascending array (x.length when none). */
export function lowerBound(x: ArrayLike<number>, v: number): number {
  let lo = 0;
  let hi = x.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (x[mid] < v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** First index i with x[i] > v in an ascending array (x.length when none). */
export function upperBound(x: ArrayLike<number>, v: number): number {
  let lo = 0;
  let hi = x.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (x[mid] <= v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Index of the sample whose x is nearest to v; -1 for an empty array. */
export function nearestIndex(x: ArrayLike<number>, v: number): number {
  const n = x.length;
  if (n === 0) return -1;
  const i = lowerBound(x, v);
  if (i <= 0) return 0;
  if (i >= n) return n - 1;
  return v - x[i - 1] <= x[i] - v ? i - 1 : i;
}

/**
 * Samples of [xmin, xmax] (plus one neighbour on each side, so lines reach the plot edges),
 * reduced to at most two points per column when there are more than that.
 */
export function decimate(
  x: ArrayLike<number>,
  ys: ArrayLike<number>[],
  xmin: number,
  xmax: number,
  columns: number,
): Decimated {
  const n = x.length;
  const start = Math.max(0, lowerBound(x, xmin) - 1);
  const end = Math.min(n, upperBound(x, xmax) + 1);
  const count = Math.max(0, end - start);
  const cols = Math.max(1, Math.floor(columns));

  if (count <= cols * 2) {
    const ox = new Float64Array(count);
    const oys = ys.map(() => new Float64Array(count));
    for (let i = 0; i < count; i++) {
      ox[i] = x[start + i];
      for (let s = 0; s < ys.length; s++) oys[s][i] = ys[s][start + i];
    }
    return { x: ox, ys: oys, reduced: false };
  }

  const span = xmax - xmin;
  const ox: number[] = [];
  const oys: number[][] = ys.map(() => []);
  let i = start;
  while (i < end) {
    // Column of sample i; samples outside [xmin, xmax] fall into the first or last column.
    let col = span > 0 ? Math.floor(((x[i] - xmin) / span) * cols) : 0;
    if (col < 0) col = 0;
    if (col >= cols) col = cols - 1;
    const colEnd = col + 1 >= cols ? Infinity : xmin + ((col + 1) / cols) * span;
    let j = i;
    while (j < end && x[j] < colEnd) j++;
    if (j === i) j = i + 1; // guard against a stuck column (NaN positions)
    if (j - i === 1) {
      ox.push(x[i]);
      for (let s = 0; s < ys.length; s++) oys[s].push(ys[s][i]);
    } else {
      ox.push(x[i], x[j - 1]);
      for (let s = 0; s < ys.length; s++) {
        const y = ys[s];
        let mn = Infinity;
        let mx = -Infinity;
        let imn = i;
        let imx = i;
        for (let k = i; k < j; k++) {
          const v = y[k];
          if (v < mn) {
            mn = v;
            imn = k;
          }
          if (v > mx) {
            mx = v;
            imx = k;
          }
        }
        if (imn <= imx) oys[s].push(mn, mx);
        else oys[s].push(mx, mn);
      }
    }
    i = j;
  }
  return { x: Float64Array.from(ox), ys: oys.map((a) => Float64Array.from(a)), reduced: true };
}

/** Smallest and largest finite value of the series over [from, to); null when there is none. */
export function valueRange(ys: ArrayLike<number>[], from: number, to: number): [number, number] | null {
  let mn = Infinity;
  let mx = -Infinity;
  for (const y of ys) {
    for (let i = Math.max(0, from); i < Math.min(to, y.length); i++) {
      const v = y[i];
      if (v < mn) mn = v;
      if (v > mx) mx = v;
    }
  }
  return mn <= mx ? [mn, mx] : null;
}
