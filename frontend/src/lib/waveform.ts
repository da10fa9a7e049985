// Waveform files read in the browser: CSV tables and raw .bin sample files.

export interface Waveform {
  title: string;
  /** Time axis in microseconds, ascending. */
  x: ArrayLike<number>;
  /** One or more value series (volts), each as long as x. */
  ys: ArrayLike<number>[];
  names: string[];
}

export class WaveformError extends Error {}

/** Parses a CSV table whose first column is the time (µs) and whose other columns are values. */
export function parseCSV(text: string, title: string): Waveform {
  const lines = text.split('\n');
  let first = 0;
  while (first < lines.length && lines[first].trim() === '') first++;
  if (first >= lines.length) throw new WaveformError(`${title}: 空のファイルです`);

  const sep = lines[first].includes(',') ? ',' : lines[first].includes('\t') ? '\t' : ';';
  const head = lines[first].replace(/^\uFEFF/, '').split(sep).map((s) => s.trim());
  const hasHeader = head.some((h) => h !== '' && !Number.isFinite(Number(h)));
  const width = head.length;
  if (width < 2) throw new WaveformError(`${title}: 2 列以上（時間, 値）が必要です`);
  const names = hasHeader ? head.slice(1).map((h, i) => h || `列${i + 2}`) : head.slice(1).map((_, i) => `列${i + 2}`);

  const cap = lines.length;
  const x = new Float64Array(cap);
  const ys = names.map(() => new Float64Array(cap));
  let n = 0;
  for (let li = hasHeader ? first + 1 : first; li < lines.length; li++) {
    const line = lines[li];
    if (line.trim() === '') continue;
    const f = line.split(sep);
    if (f.length < width) throw new WaveformError(`${title}: ${li + 1} 行目の列が足りません`);
    const t = Number(f[0]);
    if (f[0].trim() === '' || !Number.isFinite(t)) throw new WaveformError(`${title}: ${li + 1} 行目の時間が数値ではありません`);
    x[n] = t;
    for (let s = 0; s < names.length; s++) {
      const v = Number(f[s + 1]);
      if (f[s + 1].trim() === '' || !Number.isFinite(v)) {
        throw new WaveformError(`${title}: ${li + 1} 行目の値が数値ではありません`);
      }
      ys[s][n] = v;
    }
    n++;
  }
  if (n === 0) throw new WaveformError(`${title}: データ行がありません`);
  return { title, x: x.subarray(0, n), ys: ys.map((y) => y.subarray(0, n)), names };
}

/** The part of a sample file's name that names its bitstream (second "_"-separated field). */
export function artifactOf(fileName: string): string {
  const base = fileName.split(/[\\/]/).pop() ?? fileName;
  const fields = base.split('_');
  return fields.length >= 2 ? fields[1] : '';
}

export interface BinConfig {
  sampling_freq_hz: number;
  data_width_bytes: number;
  data_bits: number;
  adc_bits: number;
  voltage_scale_v: number;
}

/** Reads the decoding keys of a bitstream configuration object; missing keys count as 0. */
export function binConfigFrom(obj: unknown): BinConfig {
  const o = (obj && typeof obj === 'object' ? obj : {}) as Record<string, unknown>;
  const num = (k: string) => (typeof o[k] === 'number' ? (o[k] as number) : 0);
  return {
    sampling_freq_hz: num('sampling_freq_hz'),
    data_width_bytes: num('data_width_bytes'),
    data_bits: num('data_bits'),
    adc_bits: num('adc_bits'),
    voltage_scale_v: num('voltage_scale_v'),
  };
}

/**
 * Decodes raw little-endian samples the way the server does for its viewer endpoint, so a .bin
 * from an unzipped download shows the same values: 32-bit float arithmetic, sign bit at
 * data_bits − 1, full scale 2^(adc_bits − 1).
 */
export function decodeBin(cfg: BinConfig, bytes: ArrayBuffer): { t: Float32Array; v: Float32Array } {
  if (!(cfg.sampling_freq_hz > 0)) throw new WaveformError(`invalid sampling_freq_hz (${cfg.sampling_freq_hz}) in bitstream config`);
  const w = cfg.data_width_bytes;
  if (w !== 2 && w !== 4) throw new WaveformError(`unsupported data_width_bytes: ${w}`);
  const b = cfg.data_bits;
  if (!Number.isInteger(b) || b < 1 || b > 32) throw new WaveformError(`unsupported data_bits: ${b}`);
  const a = cfg.adc_bits;
  if (!Number.isInteger(a) || a < 1 || a > 32) throw new WaveformError(`unsupported adc_bits: ${a}`);

  const f = Math.fround;
  const step = f((1 / cfg.sampling_freq_hz) * 1e6);
  const factor = f(cfg.voltage_scale_v / 2 ** (a - 1));
  const n = Math.floor(bytes.byteLength / w);
  const view = new DataView(bytes);
  const t = new Float32Array(n);
  const v = new Float32Array(n);
  const signBit = 2 ** (b - 1);
  const range = 2 ** b;
  for (let i = 0; i < n; i++) {
    let raw: number;
    if (w === 2) {
      raw = view.getUint16(i * 2, true);
      if (b < 32 && raw & signBit) raw -= range;
    } else if (b === 32) {
      raw = view.getInt32(i * 4, true);
    } else {
      raw = view.getUint32(i * 4, true) % range;
      if (raw >= signBit) raw -= range;
    }
    t[i] = f(f(i) * step);
    v[i] = f(f(raw) * factor);
  }
  return { t, v };
}
