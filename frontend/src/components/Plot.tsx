import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { decimate, lowerBound, nearestIndex, upperBound, valueRange } from '../lib/decimate';
import { decimalsFor, formatNumber } from '../lib/format';
import type { Waveform } from '../lib/waveform';
import { t } from '../i18n';

const COLORS = ['#58a6ff', '#f0883e', '#3fb950', '#d2a8ff', '#ff7b72', '#e3b341'];

interface Readout {
  index: number;
  x: number;
  ys: number[];
}

/**
 * Interactive plot of one waveform. The full samples stay here; uPlot only ever receives the
 * decimated view of the visible range, so a million samples zoom and pan as smoothly as a thousand.
 * The cursor read-out always shows a real sample (the one nearest to the cursor), never a
 * decimated point.
 */
export function Plot({ wave, height = 360 }: { wave: Waveform; height?: number }) {
  const host = useRef<HTMLDivElement>(null);
  const plotRef = useRef<uPlot | null>(null);
  const viewRef = useRef<[number, number]>([0, 1]);
  const cursorIdx = useRef<number>(-1);
  const [readout, setReadout] = useState<Readout | null>(null);
  const [reduced, setReduced] = useState(false);
  const [view, setViewState] = useState<[number, number]>([0, 1]);

  const n = wave.x.length;
  const fullMin = n > 0 ? wave.x[0] : 0;
  const fullMax = n > 0 ? wave.x[n - 1] : 1;
  const step = n > 1 ? (fullMax - fullMin) / (n - 1) : 1;
  const xDec = decimalsFor(step);

  function plotWidth(u: uPlot): number {
    return Math.max(1, Math.round(u.bbox.width / (window.devicePixelRatio || 1)));
  }

  function applyView(u: uPlot, min: number, max: number) {
    const span = fullMax - fullMin;
    let lo = min;
    let hi = max;
    const minSpan = step * 4 || 1e-9;
    if (hi - lo < minSpan) {
      const c = (lo + hi) / 2;
      lo = c - minSpan / 2;
      hi = c + minSpan / 2;
    }
    if (hi - lo > span) {
      lo = fullMin;
      hi = fullMax;
    }
    if (lo < fullMin) {
      hi += fullMin - lo;
      lo = fullMin;
    }
    if (hi > fullMax) {
      lo -= hi - fullMax;
      hi = fullMax;
    }
    if (!(hi > lo)) {
      lo = fullMin - 0.5;
      hi = fullMax + 0.5;
    }
    viewRef.current = [lo, hi];
    setViewState([lo, hi]);
    const d = decimate(wave.x, wave.ys, lo, hi, plotWidth(u));
    setReduced(d.reduced);
    const r = valueRange(wave.ys, lowerBound(wave.x, lo), upperBound(wave.x, hi)) ?? [-1, 1];
    let pad = (r[1] - r[0]) * 0.08;
    if (!(pad > 0)) pad = Math.abs(r[0]) * 0.1 || 0.1;
    u.batch(() => {
      u.setData([d.x, ...d.ys] as uPlot.AlignedData, false);
      u.setScale('x', { min: lo, max: hi });
      u.setScale('y', { min: r[0] - pad, max: r[1] + pad });
    });
  }

  function showIndex(u: uPlot, i: number) {
    if (i < 0 || i >= n) return;
    cursorIdx.current = i;
    setReadout({ index: i, x: wave.x[i], ys: wave.ys.map((y) => y[i]) });
    const left = u.valToPos(wave.x[i], 'x');
    const top = u.valToPos(wave.ys[0][i], 'y');
    if (left >= 0 && left <= plotWidth(u)) u.setCursor({ left, top });
  }

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const width = Math.max(300, el.clientWidth);
    const opts: uPlot.Options = {
      width,
      height,
      pxAlign: false,
      scales: { x: { time: false, auto: false }, y: { auto: false } },
      legend: { show: false },
      cursor: {
        drag: { x: true, y: false, setScale: false },
        points: { size: 7 },
      },
      series: [
        { label: t('timeAxis') },
        ...wave.names.map((name, i) => ({ label: name, stroke: COLORS[i % COLORS.length], width: 1.25, points: { show: false } })),
      ],
      axes: [
        { label: t('timeAxis'), stroke: '#8b949e', grid: { stroke: '#21262d' }, ticks: { stroke: '#30363d' } },
        { label: t('voltAxis'), stroke: '#8b949e', grid: { stroke: '#21262d' }, ticks: { stroke: '#30363d' }, size: 64 },
      ],
      hooks: {
        setSelect: [
          (u) => {
            if (u.select.width > 2) {
              const lo = u.posToVal(u.select.left, 'x');
              const hi = u.posToVal(u.select.left + u.select.width, 'x');
              applyView(u, lo, hi);
            }
            u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
          },
        ],
        setCursor: [
          (u) => {
            const left = u.cursor.left;
            if (left == null || left < 0) return;
            const i = nearestIndex(wave.x, u.posToVal(left, 'x'));
            if (i >= 0 && i !== cursorIdx.current) {
              cursorIdx.current = i;
              setReadout({ index: i, x: wave.x[i], ys: wave.ys.map((y) => y[i]) });
            }
          },
        ],
      },
    };
    const u = new uPlot(opts, [[], ...wave.ys.map(() => [])] as uPlot.AlignedData, el);
    plotRef.current = u;
    applyView(u, fullMin, fullMax);

    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const [lo, hi] = viewRef.current;
      const span = hi - lo;
      if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
        const d = (e.shiftKey ? e.deltaY : e.deltaX) || e.deltaY;
        const shift = (Math.sign(d) * span) / 10;
        applyView(u, lo + shift, hi + shift);
        return;
      }
      const rect = u.over.getBoundingClientRect();
      const at = u.posToVal(e.clientX - rect.left, 'x');
      const f = e.deltaY < 0 ? 0.8 : 1.25;
      applyView(u, at - (at - lo) * f, at + (hi - at) * f);
    };
    u.over.addEventListener('wheel', onWheel, { passive: false });

    const ro = new ResizeObserver(() => {
      const w = Math.max(300, el.clientWidth);
      if (Math.abs(w - u.width) > 1) {
        u.setSize({ width: w, height });
        applyView(u, viewRef.current[0], viewRef.current[1]);
      }
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      u.over.removeEventListener('wheel', onWheel);
      u.destroy();
      plotRef.current = null;
    };
    // A new waveform builds a new plot.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wave, height]);

  const zoom = (f: number) => {
    const u = plotRef.current;
    if (!u) return;
    const [lo, hi] = viewRef.current;
    const c = cursorIdx.current >= 0 && wave.x[cursorIdx.current] >= lo && wave.x[cursorIdx.current] <= hi ? wave.x[cursorIdx.current] : (lo + hi) / 2;
    applyView(u, c - (c - lo) * f, c + (hi - c) * f);
  };
  const pan = (dir: number) => {
    const u = plotRef.current;
    if (!u) return;
    const [lo, hi] = viewRef.current;
    const s = ((hi - lo) / 5) * dir;
    applyView(u, lo + s, hi + s);
  };
  const reset = () => {
    const u = plotRef.current;
    if (u) applyView(u, fullMin, fullMax);
  };

  const onKey = (e: KeyboardEvent) => {
    const u = plotRef.current;
    if (!u) return;
    const [lo, hi] = viewRef.current;
    const visible = Math.max(1, upperBound(wave.x, hi) - lowerBound(wave.x, lo));
    const perCol = Math.max(1, Math.floor(visible / plotWidth(u)));
    const move = (d: number) => {
      let i = cursorIdx.current;
      if (i < 0 || wave.x[i] < lo || wave.x[i] > hi) i = lowerBound(wave.x, (lo + hi) / 2);
      else i += d * perCol;
      i = Math.max(0, Math.min(n - 1, i));
      if (wave.x[i] < lo || wave.x[i] > hi) {
        const half = (hi - lo) / 2;
        applyView(u, wave.x[i] - half, wave.x[i] + half);
      }
      showIndex(u, i);
    };
    switch (e.key) {
      case 'ArrowLeft':
        if (e.shiftKey) pan(-1);
        else move(-1);
        break;
      case 'ArrowRight':
        if (e.shiftKey) pan(1);
        else move(1);
        break;
      case '+':
      case '=':
        zoom(0.5);
        break;
      case '-':
      case '_':
        zoom(2);
        break;
      case '0':
      case 'Home':
        reset();
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const zoomed = view[0] > fullMin || view[1] < fullMax;
  return (
    <div class="plot">
      <div class="plot-toolbar" role="toolbar" aria-label={t('viewerTitle')}>
        <button type="button" onClick={() => zoom(0.5)}>
          ＋ {t('zoomIn')}
        </button>
        <button type="button" onClick={() => zoom(2)} disabled={!zoomed}>
          − {t('zoomOut')}
        </button>
        <button type="button" onClick={() => pan(-1)} disabled={!zoomed || view[0] <= fullMin}>
          {t('panLeft')}
        </button>
        <button type="button" onClick={() => pan(1)} disabled={!zoomed || view[1] >= fullMax}>
          {t('panRight')}
        </button>
        <button type="button" onClick={reset} disabled={!zoomed}>
          {t('reset')}
        </button>
        <span class="muted plot-info">
          {t('samples', n.toLocaleString())}
          {reduced && <> · {t('decimated')}</>}
        </span>
      </div>
      <div
        class="plot-area"
        ref={host}
        tabIndex={0}
        role="img"
        aria-label={`${wave.title}: ${t('viewerHelp')}`}
        onKeyDown={onKey}
        data-testid="plot"
      />
      <div class="readout" aria-live="polite" data-testid="readout">
        <strong>{t('cursor')}:</strong>{' '}
        {readout ? (
          <>
            <span data-testid="readout-x">t = {formatNumber(readout.x, xDec)} µs</span>
            {readout.ys.map((v, i) => (
              <span key={i} data-testid={`readout-y${i}`} style={{ color: COLORS[i % COLORS.length] }}>
                {' '}
                {wave.names.length > 1 ? `${wave.names[i]} = ` : 'V = '}
                {formatNumber(v, 5)} V
              </span>
            ))}
            <span class="muted"> (#{readout.index})</span>
          </>
        ) : (
          <span class="muted">—</span>
        )}
      </div>
      <p class="muted small">{t('viewerHelp')}</p>
    </div>
  );
}
