import { useEffect, useState } from 'preact/hooks';
import { api, errorMessage, getJSON } from '../lib/api';
import { parseCSV, type Waveform } from '../lib/waveform';
import type { DataSession } from '../lib/types';
import { Notice, Spinner } from '../components/common';
import { Plot } from '../components/Plot';
import { t } from '../i18n';
import { viewerHash } from '../router';

interface ParseReply {
  title: string;
  data: [number[], number[]];
}

function pathURL(session: string, file: string): string {
  return `/data/${encodeURIComponent(session)}/${encodeURIComponent(file)}`;
}

async function loadWave(session: string, file: string): Promise<Waveform> {
  if (file.toLowerCase().endsWith('.csv')) {
    const res = await api(pathURL(session, file));
    return parseCSV(await res.text(), file);
  }
  const q = new URLSearchParams({ session, file }).toString();
  const r = await getJSON<ParseReply>(`/api/data/parse?${q}`);
  const [x, v] = r.data ?? [[], []];
  return { title: r.title || file, x: x ?? [], ys: [v ?? []], names: ['V'] };
}

export default function ViewerPage({ session, file }: { session: string; file: string }) {
  const [wave, setWave] = useState<Waveform | null>(null);
  const [error, setError] = useState('');
  const [files, setFiles] = useState<string[]>([]);
  const [png, setPng] = useState<string>('');

  useEffect(() => {
    let gone = false;
    setWave(null);
    setError('');
    loadWave(session, file)
      .then((w) => !gone && setWave(w))
      .catch((e) => !gone && setError(errorMessage(e)));
    getJSON<DataSession[] | null>('/api/data')
      .then((list) => {
        if (gone) return;
        const s = (list ?? []).find((x) => x.name === session);
        const names = (s?.files ?? []).map((f) => f.name);
        setFiles(names.filter((n) => /\.(bin|csv)$/i.test(n)));
        const base = file.replace(/\.[^.]*$/, '');
        setPng(names.find((n) => n.toLowerCase() === `${base.toLowerCase()}.png`) ?? '');
      })
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [session, file]);

  return (
    <section class="page" aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title" tabIndex={-1}>{t('viewerTitle')}</h1>
        <a class="button" href="#/data">
          {t('back')}
        </a>
      </div>
      <p class="mono wrap">
        {session} / <strong>{file}</strong>
      </p>
      {files.length > 1 && (
        <label class="inline">
          <span>{t('colName')}</span>
          <select value={file} onChange={(e) => (window.location.hash = viewerHash(session, (e.target as HTMLSelectElement).value))}>
            {files.map((f) => (
              <option key={f} value={f}>
                {f}
              </option>
            ))}
          </select>
        </label>
      )}
      {error && (
        <Notice kind="error">
          {t('parseError')}: <span data-testid="viewer-error">{error}</span>
        </Notice>
      )}
      {!wave && !error && (
        <p>
          <Spinner /> {t('loading')}
        </p>
      )}
      {wave && (
        <div class="card">
          <Plot wave={wave} />
        </div>
      )}
      {png && (
        <figure class="card png">
          <figcaption>{t('pngCompanion')}: {png}</figcaption>
          <img src={pathURL(session, png)} alt={png} loading="lazy" />
        </figure>
      )}
    </section>
  );
}
