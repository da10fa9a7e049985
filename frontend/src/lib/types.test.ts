import { describe, expect, it } from 'vitest';
import { downloadSucceeded, matchState, profileLabel } from './types';

describe('profileLabel', () => {
  it('names raw and sum profiles', () => {
    expect(profileLabel({ device_type: '250-12', fpga_type: 'raw', cycle_count: 0 })).toBe('250-12 / raw');
    expect(profileLabel({ device_type: '125-14', fpga_type: 'sum', cycle_count: 16 })).toBe('125-14 / sum / 16回');
  });
});

describe('matchState', () => {
  const id = { artifact: 'a', has_bin: true, size_bytes: 1, sha256: 'x', sha256_match: false };
  it.each([
    [undefined, 'none'],
    [{ ...id, has_bin: false, sha256: undefined }, 'none'],
    [id, 'nomanifest'],
    [{ ...id, expected_sha256: 'x', sha256_match: true }, 'ok'],
    [{ ...id, expected_sha256: 'y' }, 'bad'],
  ])('%j → %s', (v, want) => expect(matchState(v)).toBe(want));
});

describe('downloadSucceeded', () => {
  it('reads the closing count line', () => {
    expect(downloadSucceeded(['[INFO] x', '=== ダウンロード完了: 2 成功, 0 失敗 / 2 全体 ==='])).toBe(true);
    expect(downloadSucceeded(['=== ダウンロード完了: 1 成功, 1 失敗 / 2 全体 ==='])).toBe(false);
    expect(downloadSucceeded(['=== ダウンロード完了: 0 成功, 0 失敗 / 0 全体 ==='])).toBe(false);
    expect(downloadSucceeded(['[INFO] cut off'])).toBe(false);
  });
});
