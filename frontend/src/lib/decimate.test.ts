import { describe, expect, it } from 'vitest';
import { decimate, lowerBound, nearestIndex, upperBound, valueRange } from './decimate';

const ramp = (n: number) => Float64Array.from({ length: n }, (_, i) => i);

describe('search helpers', () => {
  const x = [0, 1, 1, 2, 5];
  it('finds bounds and nearest samples', () => {
    expect(lowerBound(x, 1)).toBe(1);
    expect(upperBound(x, 1)).toBe(3);
    expect(lowerBound(x, 9)).toBe(5);
    expect(nearestIndex(x, 3.4)).toBe(3);
    expect(nearestIndex(x, 3.6)).toBe(4);
    expect(nearestIndex(x, -7)).toBe(0);
    expect(nearestIndex(x, 70)).toBe(4);
    expect(nearestIndex([], 1)).toBe(-1);
  });
});

describe('decimate', () => {
  it('returns the visible samples unchanged, with one neighbour each side, when few', () => {
    const x = ramp(100);
    const d = decimate(x, [x], 10, 20, 50);
    expect(d.reduced).toBe(false);
    expect(Array.from(d.x)).toEqual(Array.from({ length: 13 }, (_, i) => 9 + i));
  });

  it('keeps a one-sample spike of a million points at full height', () => {
    const n = 1_000_000;
    const x = ramp(n);
    const y = new Float64Array(n);
    y[123_457] = 5;
    y[876_543] = -3;
    const d = decimate(x, [y], 0, n - 1, 800);
    expect(d.reduced).toBe(true);
    expect(d.x.length).toBeLessThanOrEqual(1600);
    expect(Math.max(...d.ys[0])).toBe(5);
    expect(Math.min(...d.ys[0])).toBe(-3);
    // x stays ascending so the plot's cursor search still works
    for (let i = 1; i < d.x.length; i++) expect(d.x[i]).toBeGreaterThanOrEqual(d.x[i - 1]);
  });

  it('emits min and max in the order they occur in each column', () => {
    const x = ramp(8);
    const y = [0, 9, -9, 0, 0, -9, 9, 0];
    const d = decimate(x, [y], 0, 7, 2);
    expect(d.reduced).toBe(true);
    expect(Array.from(d.ys[0])).toEqual([9, -9, -9, 9]);
    expect(Array.from(d.x)).toEqual([0, 3, 4, 7]);
  });

  it('reduces every series over the same columns', () => {
    const x = ramp(1000);
    const a = Float64Array.from(x, (v) => Math.sin(v));
    const b = Float64Array.from(x, (v) => -v);
    const d = decimate(x, [a, b], 0, 999, 10);
    expect(d.ys[0].length).toBe(d.x.length);
    expect(d.ys[1].length).toBe(d.x.length);
    expect(Math.min(...d.ys[1])).toBe(-999);
  });

  it('copes with an empty range and a zero-width range', () => {
    expect(decimate([], [[]], 0, 1, 10).x.length).toBe(0);
    const x = [1, 1, 1, 1, 1, 1];
    const d = decimate(x, [[1, 2, 3, 4, 5, 6]], 1, 1, 1);
    expect(Math.max(...d.ys[0])).toBe(6);
  });
});

describe('valueRange', () => {
  it('spans all series in the index window', () => {
    expect(valueRange([[1, 5, -2], [0, 7, 0]], 0, 2)).toEqual([0, 7]);
    expect(valueRange([[]], 0, 10)).toBeNull();
  });
});
