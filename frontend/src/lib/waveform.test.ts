import { describe, expect, it } from 'vitest';
import { artifactOf, binConfigFrom, decodeBin, parseCSV, WaveformError } from './waveform';

describe('parseCSV', () => {
  it('reads the export and the mock-data headers', () => {
    for (const head of ['Time(us),Voltage(V)', 'Time(us),Channel A(V)']) {
      const w = parseCSV(`${head}\n0.00000,0.50000\n0.00400,-0.25000\n`, 'a.csv');
      expect(Array.from(w.x)).toEqual([0, 0.004]);
      expect(Array.from(w.ys[0])).toEqual([0.5, -0.25]);
      expect(w.names).toEqual([head.split(',')[1]]);
    }
  });

  it('reads a table without header, CRLF line ends and several value columns', () => {
    const w = parseCSV('0,1,2\r\n1,3,4\r\n', 'b.csv');
    expect(w.ys.length).toBe(2);
    expect(Array.from(w.ys[1])).toEqual([2, 4]);
  });

  it.each([
    ['', '空のファイル'],
    ['t\n1\n', '2 列以上'],
    ['t,v\n1,x\n', '2 行目の値'],
    ['t,v\n1\n', '2 行目の列'],
    ['t,v\n', 'データ行がありません'],
  ])('refuses %j with a message naming the problem', (text, msg) => {
    expect(() => parseCSV(text, 'c.csv')).toThrow(WaveformError);
    expect(() => parseCSV(text, 'c.csv')).toThrow(msg);
  });
});

describe('artifactOf', () => {
  it('takes the second "_" field of the base name', () => {
    expect(artifactOf('20240101120000123_250-12-sum-1024_000.bin')).toBe('250-12-sum-1024');
    expect(artifactOf('dir/Wave_A1_000.BIN')).toBe('A1');
    expect(artifactOf('data.bin')).toBe('');
  });
});

function words(width: 2 | 4, values: number[]): ArrayBuffer {
  const buf = new ArrayBuffer(values.length * width);
  const v = new DataView(buf);
  values.forEach((x, i) => (width === 2 ? v.setUint16(i * 2, x, true) : v.setUint32(i * 4, x, true)));
  return buf;
}

describe('decodeBin', () => {
  const cfg = { sampling_freq_hz: 125e6, data_width_bytes: 4, data_bits: 16, adc_bits: 14, voltage_scale_v: 1 };

  it('decodes 32-bit words masked to data_bits with the sign bit', () => {
    const { t, v } = decodeBin(cfg, words(4, [0x0000ffff, 0x00002000, 0xffff0001]));
    expect(Array.from(v)).toEqual([-1 / 8192, 1, 1 / 8192]);
    expect(t[1]).toBeCloseTo(0.008, 6);
  });

  it('does not mask 16-bit words before the sign step', () => {
    const { v } = decodeBin({ ...cfg, data_width_bytes: 2, data_bits: 14, adc_bits: 1 }, words(2, [0x3fff, 0x1fff, 0xffff]));
    expect(Array.from(v)).toEqual([-1, 8191, 2 ** 16 - 1 - 2 ** 14]);
  });

  it('reads full 32-bit words as two\'s complement, and drops a partial last sample', () => {
    const buf = new Uint8Array(10);
    new DataView(buf.buffer).setInt32(0, -8192, true);
    const { v } = decodeBin({ ...cfg, data_bits: 32 }, buf.buffer);
    expect(v.length).toBe(2);
    expect(v[0]).toBe(-1);
  });

  it('puts sample 1000 at about 8 µs for 125 MHz', () => {
    const { t } = decodeBin(cfg, new ArrayBuffer(4 * 1001));
    expect(t[1000]).toBeCloseTo(8, 4);
  });

  it.each([
    [{ sampling_freq_hz: 0, data_width_bytes: 3 }, 'invalid sampling_freq_hz (0)'],
    [{ data_width_bytes: 3 }, 'unsupported data_width_bytes: 3'],
    [{ data_bits: 33 }, 'unsupported data_bits: 33'],
    [{ adc_bits: 0 }, 'unsupported adc_bits: 0'],
  ])('refuses a bad configuration %j', (over, msg) => {
    expect(() => decodeBin({ ...cfg, ...over }, new ArrayBuffer(8))).toThrow(msg);
  });

  it('reads the decoding keys from a configuration object', () => {
    expect(binConfigFrom({ sampling_freq_hz: 250e6, data_bits: 32, extra: 'x' })).toEqual({
      sampling_freq_hz: 250e6, data_width_bytes: 0, data_bits: 32, adc_bits: 0, voltage_scale_v: 0,
    });
  });
});
