import { describe, expect, it } from 'vitest';
import { decimalsFor, formatBytes, formatDateTime, formatNumber, formatProgress, shortDigest } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [8192, '8.0 KB'],
    [1024 * 1024 - 1, '1.0 MB'], // would round to "1024.0 KB"
    [5 * 1024 ** 3, '5.0 GB'],
    [-1, '-'],
    [NaN, '-'],
  ])('%s → %s', (n, want) => expect(formatBytes(n)).toBe(want));
});

describe('formatProgress', () => {
  it('shows the share when the total is known and the amount alone otherwise', () => {
    expect(formatProgress(512, 2048)).toBe('512 B / 2.0 KB (25%)');
    expect(formatProgress(3000, null)).toBe('2.9 KB');
    expect(formatProgress(5000, 0)).toBe('4.9 KB');
  });
});

describe('formatDateTime', () => {
  it('shows an RFC 3339 time in local time', () => {
    const d = new Date(2024, 0, 2, 3, 4, 5);
    expect(formatDateTime(d.toISOString())).toBe('2024-01-02 03:04:05');
  });
  it('keeps other text and empties', () => {
    expect(formatDateTime('not a date')).toBe('not a date');
    expect(formatDateTime('')).toBe('');
    expect(formatDateTime(undefined)).toBe('');
  });
});

describe('shortDigest', () => {
  it('shortens digests longer than 16 characters only', () => {
    const d = '0123456789abcdef'.repeat(4);
    expect(shortDigest(d)).toBe('01234567…89abcdef');
    expect(shortDigest('0123456789abcdef')).toBe('0123456789abcdef');
    expect(shortDigest(undefined)).toBe('');
  });
});

describe('formatNumber', () => {
  it('never shows a negative zero', () => {
    expect(formatNumber(-0.00001, 3)).toBe('0.000');
    expect(formatNumber(-0.5, 2)).toBe('-0.50');
    expect(formatNumber(null, 2)).toBe('-');
  });
  it('picks decimals that resolve the sample step', () => {
    expect(decimalsFor(0.004)).toBe(4);
    expect(decimalsFor(1)).toBe(1);
    expect(decimalsFor(0)).toBe(3);
  });
});
