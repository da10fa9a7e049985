// Formatting of sizes, times and digests for operator-facing text.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Byte count for people: 1024-based, one decimal from KB on ("1.5 MB"). */
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '-';
  let v = n;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  if (i === 0) return `${Math.round(v)} B`;
  // 1023.96 KB would print as "1024.0 KB": carry into the next unit instead.
  if (v.toFixed(1) === '1024.0' && i < UNITS.length - 1) return `1.0 ${UNITS[i + 1]}`;
  return `${v.toFixed(1)} ${UNITS[i]}`;
}

/** Transfer progress: "3.2 MB / 10.0 MB (32%)", or just the received amount when the total is unknown. */
export function formatProgress(loaded: number, total: number | null): string {
  if (total && total > 0) {
    const pct = Math.min(100, Math.floor((loaded / total) * 100));
    return `${formatBytes(loaded)} / ${formatBytes(total)} (${pct}%)`;
  }
  return formatBytes(loaded);
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/**
 * An RFC 3339 time (as the bitstream listings carry it) shown in the browser's local time as
 * "YYYY-MM-DD hh:mm:ss". Text that is not a time is returned unchanged, empty stays empty.
 */
export function formatDateTime(text: string | undefined | null): string {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  );
}

/** Long digests as first 8 + "…" + last 8 characters, the form the server uses in its messages. */
export function shortDigest(d: string | undefined | null): string {
  if (!d) return '';
  return d.length > 16 ? `${d.slice(0, 8)}…${d.slice(-8)}` : d;
}

/** A number for the cursor read-out: fixed decimals, no "-0". */
export function formatNumber(v: number | null | undefined, decimals: number): string {
  if (v == null || !Number.isFinite(v)) return '-';
  const s = v.toFixed(decimals);
  return /^-0\.?0*$/.test(s) ? s.slice(1) : s;
}

/** Decimals that resolve a step of the given size (e.g. 0.004 → 3). */
export function decimalsFor(step: number): number {
  if (!(step > 0) || !Number.isFinite(step)) return 3;
  return Math.min(9, Math.max(0, Math.ceil(-Math.log10(step)) + 1));
}
