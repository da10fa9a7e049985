// Standalone waveform viewer: shipped inside every zip download and opened from disk, with no
// server. The operator picks or drops CSV files (and .bin files together with their bitstream
// configuration) and gets the same interactive plot as in the app.
import { render } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { Plot } from './components/Plot';
import { Notice } from './components/common';
import { getLang, setLang, t } from './i18n';
import { artifactOf, binConfigFrom, decodeBin, parseCSV, type BinConfig, type Waveform } from './lib/waveform';
import { errorMessage } from './lib/api';
import './styles.css';

interface Loaded {
  waves: Waveform[];
  configs: Map<string, BinConfig>;
  pending: Map<string, ArrayBuffer>;
  errors: string[];
}

function decodePending(state: Loaded): void {
  for (const [name, buf] of [...state.pending]) {
    const cfg = state.configs.get(artifactOf(name));
    if (!cfg) continue;
    state.pending.delete(name);
    try {
      const { t: x, v } = decodeBin(cfg, buf);
      state.waves.push({ title: name, x, ys: [v], names: ['V'] });
    } catch (e) {
      state.errors.push(`${name}: ${errorMessage(e)}`);
    }
  }
}

export async function loadFiles(files: File[], prev: Loaded): Promise<Loaded> {
  const next: Loaded = { waves: [...prev.waves], configs: new Map(prev.configs), pending: new Map(prev.pending), errors: [] };
  // Configurations first, so .bin files picked in the same go decode at once.
  const sorted = [...files].sort((a, b) => Number(b.name.endsWith('.json')) - Number(a.name.endsWith('.json')));
  for (const f of sorted) {
    const lower = f.name.toLowerCase();
    try {
      if (lower.endsWith('.csv')) {
        const w = parseCSV(await f.text(), f.name);
        next.waves = next.waves.filter((x) => x.title !== f.name);
        next.waves.push(w);
      } else if (lower.endsWith('.json')) {
        next.configs.set(f.name.replace(/\.json$/i, ''), binConfigFrom(JSON.parse(await f.text())));
      } else if (lower.endsWith('.bin')) {
        next.waves = next.waves.filter((x) => x.title !== f.name);
        next.pending.set(f.name, await f.arrayBuffer());
      } else {
        next.errors.push(t('saUnsupported', f.name));
      }
    } catch (e) {
      next.errors.push(`${f.name}: ${errorMessage(e)}`);
    }
  }
  decodePending(next);
  for (const name of next.pending.keys()) next.errors.push(t('saNoConfig', name, artifactOf(name) || '?'));
  return next;
}

function StandaloneViewer() {
  const [state, setState] = useState<Loaded>({ waves: [], configs: new Map(), pending: new Map(), errors: [] });
  const [current, setCurrent] = useState(0);
  const [over, setOver] = useState(false);
  const [, setLangState] = useState(getLang());
  const input = useRef<HTMLInputElement>(null);

  const add = async (files: File[]) => {
    if (files.length === 0) return;
    const next = await loadFiles(files, state);
    setState(next);
    if (next.waves.length > state.waves.length) setCurrent(next.waves.length - 1);
  };

  const wave = state.waves[Math.min(current, state.waves.length - 1)];

  return (
    <>
      <header class="top">
        <span class="brand">
          <span class="logo" aria-hidden="true">◉</span> {t('saTitle')}
        </span>
        <div class="top-actions">
          <button
            type="button"
            class="subtle"
            onClick={() => {
              setLang(getLang() === 'ja' ? 'en' : 'ja');
              setLangState(getLang());
            }}
          >
            {t('language')}
          </button>
        </div>
      </header>
      <main id="main">
        <div
          class={`drop ${over ? 'over' : ''}`}
          data-testid="drop"
          onDragOver={(e) => {
            e.preventDefault();
            setOver(true);
          }}
          onDragLeave={() => setOver(false)}
          onDrop={(e) => {
            e.preventDefault();
            setOver(false);
            void add(Array.from(e.dataTransfer?.files ?? []));
          }}
        >
          <p>{t('saLead')}</p>
          <label class="pick">
            <span>{t('saPick')}</span>
            <input
              ref={input}
              type="file"
              multiple
              accept=".csv,.bin,.json"
              data-testid="viewer-files"
              onChange={(e) => {
                const el = e.target as HTMLInputElement;
                void add(Array.from(el.files ?? [])).then(() => (el.value = ''));
              }}
            />
          </label>
          <p class="muted small">{t('saDrop')}</p>
        </div>
        {state.errors.map((m, i) => (
          <Notice key={i} kind="error">
            {m}
          </Notice>
        ))}
        {state.waves.length > 0 && (
          <>
            <h2>{t('saFiles')}</h2>
            <ul class="file-list">
              {state.waves.map((w, i) => (
                <li key={w.title}>
                  <button type="button" aria-pressed={w === wave} onClick={() => setCurrent(i)} class="mono">
                    {w.title}
                  </button>
                </li>
              ))}
            </ul>
          </>
        )}
        {wave && (
          <div class="card">
            <h2 class="mono wrap" style={{ marginTop: 0 }}>
              {wave.title}
            </h2>
            <Plot key={wave.title} wave={wave} />
          </div>
        )}
      </main>
    </>
  );
}

document.documentElement.lang = getLang();
render(<StandaloneViewer />, document.getElementById('app')!);
