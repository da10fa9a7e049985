// Areas whose server side lands later: each asks its API first and shows a clear
// "not available yet" card on 404 instead of a broken page.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { ApiError, errorMessage, getJSON, postJSON } from '../lib/api';
import { lineTone, readEventStream } from '../lib/sse';
import { subscribeObservationEvents } from '../lib/sharedEvents';
import { applyObservationEvent, type ObsState } from '../lib/observation';
import { splitWords } from '../lib/words';
import { Notice, Spinner, StreamLog, Unavailable, type StreamState } from '../components/common';
import { t } from '../i18n';

type Probe<T> = { state: 'loading' } | { state: 'missing' } | { state: 'error'; text: string } | { state: 'ok'; value: T };

function useProbe<T>(path: string): [Probe<T>, () => void] {
  const [p, setP] = useState<Probe<T>>({ state: 'loading' });
  const load = useCallback(() => {
    setP({ state: 'loading' });
    getJSON<T>(path)
      .then((value) => setP({ state: 'ok', value }))
      .catch((e) => {
        if (e instanceof ApiError && e.status === 404) setP({ state: 'missing' });
        else if (e instanceof ApiError && e.status === 405) setP({ state: 'ok', value: undefined as T });
        else setP({ state: 'error', text: errorMessage(e) });
      });
  }, [path]);
  useEffect(load, [load]);
  return [p, load];
}

function Loading() {
  return (
    <p>
      <Spinner /> {t('loading')}
    </p>
  );
}

export function ObservationPage() {
  const [p, reload] = useProbe<ObsState>('/api/observation/status');
  const [live, setLive] = useState<ObsState | null>(null);

  useEffect(() => {
    if (p.state !== 'ok') return undefined;
    setLive(p.value);
    return subscribeObservationEvents((ev) => setLive((s) => applyObservationEvent(s ?? { status: 'idle' }, ev)));
  }, [p]);

  const st = live;
  return (
    <section class="page" aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title" tabIndex={-1}>{t('obsTitle')}</h1>
        {p.state === 'ok' && (
          <button type="button" onClick={reload}>
            ⟳ {t('refresh')}
          </button>
        )}
      </div>
      {p.state === 'loading' && <Loading />}
      {p.state === 'missing' && <Unavailable title={t('obsTitle')} onRetry={reload} />}
      {p.state === 'error' && <Notice kind="error">{p.text}</Notice>}
      {p.state === 'ok' && st && (
        <>
          <div class="card">
            <dl class="facts">
              <dt>{t('obsStatus')}</dt>
              <dd>
                <span class={`badge status-${st.status}`}>
                  {(st.status === 'starting' || st.status === 'running' || st.status === 'stopping') && <Spinner />} {st.status}
                </span>
              </dd>
              {st.config?.sessionName && (
                <>
                  <dt>{t('colSession')}</dt>
                  <dd class="mono">{st.config.sessionName}</dd>
                </>
              )}
              {st.startTime && (
                <>
                  <dt>{t('colTime')}</dt>
                  <dd class="mono">
                    {st.startTime}
                    {st.endTime && ` — ${st.endTime}`}
                  </dd>
                </>
              )}
              {st.status !== 'idle' && (
                <>
                  <dt>{t('obsCounts')}</dt>
                  <dd class="mono">
                    {t('obsCountsValue', st.measurementCount ?? 0, st.filesGenerated ?? 0, st.filesTransferred ?? 0, st.pendingTransfers ?? 0)}
                  </dd>
                </>
              )}
            </dl>
            {st.error && <Notice kind="error">{st.error}</Notice>}
            {st.lastTransferError && <Notice kind="error">{st.lastTransferError}</Notice>}
          </div>
          <h2>{t('obsLog')}</h2>
          {(st.logs ?? []).length === 0 ? (
            <p class="empty">{t('obsNoSession')}</p>
          ) : (
            <pre class="log" tabIndex={0} aria-live="polite">
              {(st.logs ?? []).map((l, i) => (
                <div key={i} class={`line ${lineTone(l.message)}`}>
                  <span class="muted">{l.time}</span> [{l.source}] {l.message}
                </div>
              ))}
            </pre>
          )}
        </>
      )}
    </section>
  );
}

export function ConsolePage() {
  const [p, reload] = useProbe<unknown>('/api/run');
  const [cmd, setCmd] = useState('./observe ');
  const [lines, setLines] = useState<string[]>([]);
  const [state, setState] = useState<StreamState>('idle');
  const [error, setError] = useState('');

  const run = async (e: Event) => {
    e.preventDefault();
    if (state === 'running') return;
    const got: string[] = [];
    setLines([]);
    setError('');
    setState('running');
    try {
      const res = await postJSON('/api/run', { cmd: splitWords(cmd.trim()) });
      if (res.body)
        await readEventStream(res.body, (l) => {
          got.push(l);
          setLines([...got]);
        });
      setState(got.some((l) => l.startsWith('Error:')) ? 'failed' : 'ok');
    } catch (err) {
      setError(errorMessage(err));
      setState('failed');
    }
  };

  return (
    <section class="page" aria-labelledby="page-title">
      <h1 id="page-title" tabIndex={-1}>{t('conTitle')}</h1>
      {p.state === 'loading' && <Loading />}
      {p.state === 'missing' && <Unavailable title={t('conTitle')} onRetry={reload} />}
      {p.state === 'error' && <Notice kind="error">{p.text}</Notice>}
      {p.state === 'ok' && (
        <>
          <p class="muted">{t('conLead')}</p>
          <form class="card form-row" onSubmit={run}>
            <label class="grow">
              <span>{t('conCommand')}</span>
              <input class="mono" value={cmd} onInput={(e) => setCmd((e.target as HTMLInputElement).value)} spellcheck={false} autocomplete="off" />
            </label>
            <button type="submit" class="primary" disabled={state === 'running'}>
              ▶ {t('conRun')}
            </button>
          </form>
          <StreamLog title={t('conTitle')} lines={lines} state={state} error={error} />
        </>
      )}
    </section>
  );
}
