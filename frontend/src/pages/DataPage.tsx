import { Fragment } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { api, downloadWithProgress, errorMessage, getJSON, postJSON, type Progress } from '../lib/api';
import { formatBytes } from '../lib/format';
import type { DataFile, DataSession } from '../lib/types';
import { ConfirmDialog, Notice, ProgressBar, Spinner } from '../components/common';
import { t } from '../i18n';
import { viewerHash } from '../router';

type Msg = { kind: 'ok' | 'error' | 'info'; text: string } | null;

export function DataPage() {
  const [sessions, setSessions] = useState<DataSession[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [busy, setBusy] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [msg, setMsg] = useState<Msg>(null);
  const [zip, setZip] = useState<{ label: string; progress: Progress } | null>(null);
  const [confirm, setConfirm] = useState<{ names: string[] } | 'all' | null>(null);

  const load = useCallback(async () => {
    setBusy(true);
    try {
      const list = await getJSON<DataSession[] | null>('/api/data');
      const s = list ?? [];
      setSessions(s);
      if (performance.getEntriesByName('data-listed').length === 0) performance.mark('data-listed');
      setLoadError('');
      setSelected((old) => new Set([...old].filter((n) => s.some((x) => x.name === n))));
    } catch (e) {
      setLoadError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const createMock = async () => {
    setBusy(true);
    try {
      const res = await api('/api/data/mock', { method: 'POST' });
      const r = (await res.json()) as { session: string };
      setMsg({ kind: 'ok', text: t('mockCreated', r.session) });
      setOpen((o) => new Set(o).add(r.session));
      await load();
    } catch (e) {
      setMsg({ kind: 'error', text: errorMessage(e) });
    } finally {
      setBusy(false);
    }
  };

  // One session's own zip is flat; the selection always goes as a batch (one folder per session).
  const downloadZip = async (names: string[], batch: boolean) => {
    if (zip) return;
    const label = t('zipProgress');
    setZip({ label, progress: { loaded: 0, total: null } });
    setMsg(null);
    try {
      const init: RequestInit =
        !batch
          ? {}
          : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sessions: names }) };
      const path = !batch ? `/api/data/download?session=${encodeURIComponent(names[0])}` : '/api/data/download-batch';
      const fallback = !batch ? `session_${names[0]}.zip` : 'quelvane_batch.zip';
      const r = await downloadWithProgress(path, init, fallback, (p) => setZip({ label, progress: p }));
      setMsg({ kind: 'ok', text: t('zipDone', r.name, formatBytes(r.size)) });
    } catch (e) {
      setMsg({ kind: 'error', text: errorMessage(e) });
    } finally {
      setZip(null);
    }
  };

  const doDelete = async () => {
    const c = confirm;
    setConfirm(null);
    if (!c) return;
    setBusy(true);
    try {
      if (c === 'all') {
        await api('/api/data/delete_all', { method: 'POST' });
        setMsg({ kind: 'ok', text: t('done') });
      } else {
        const res = await postJSON('/api/data/delete', { sessions: c.names });
        const r = (await res.json()) as { deleted: string[] | null; errors: string[] | null; success: boolean };
        const n = r.deleted?.length ?? 0;
        if (r.success) setMsg({ kind: 'ok', text: t('deletedSessions', n) });
        else setMsg({ kind: 'error', text: `${t('deletedSessions', n)} — ${(r.errors ?? []).join(' / ')}` });
      }
      setSelected(new Set());
      await load();
    } catch (e) {
      setMsg({ kind: 'error', text: errorMessage(e) });
    } finally {
      setBusy(false);
    }
  };

  const toggle = (set: Set<string>, name: string) => {
    const n = new Set(set);
    if (n.has(name)) n.delete(name);
    else n.add(name);
    return n;
  };

  const all = sessions ?? [];
  const allSelected = all.length > 0 && all.every((s) => selected.has(s.name));

  return (
    <section class="page" aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title" tabIndex={-1}>{t('dataTitle')}</h1>
        <div class="actions">
          <button type="button" onClick={() => void load()} disabled={busy}>
            ⟳ {t('refresh')}
          </button>
          <button type="button" class="primary" onClick={() => void createMock()} disabled={busy} data-testid="create-mock">
            ＋ {t('createMock')}
          </button>
        </div>
      </div>
      <p class="muted">{t('dataLead')}</p>
      {msg && (
        <Notice kind={msg.kind} onClose={() => setMsg(null)}>
          {msg.text}
        </Notice>
      )}
      {zip && <ProgressBar progress={zip.progress} label={zip.label} />}
      {loadError && <Notice kind="error">{loadError}</Notice>}

      <div class="toolbar" role="toolbar" aria-label={t('selected', selected.size)}>
        <span class="muted">{t('selected', selected.size)}</span>
        <button type="button" disabled={selected.size === 0 || !!zip} onClick={() => void downloadZip([...selected], true)} data-testid="zip-selected">
          ↓ {t('zipSelected')}
        </button>
        <button type="button" class="danger" disabled={selected.size === 0 || busy} onClick={() => setConfirm({ names: [...selected] })}>
          {t('deleteSelected')}
        </button>
        <span class="spacer" />
        <button type="button" class="danger subtle" disabled={busy || all.length === 0} onClick={() => setConfirm('all')}>
          {t('deleteAll')}
        </button>
      </div>

      {sessions === null && !loadError ? (
        <p>
          <Spinner /> {t('loading')}
        </p>
      ) : all.length === 0 && !loadError ? (
        <p class="empty" data-testid="no-sessions">{t('noSessions')}</p>
      ) : (
        <div class="table-wrap">
          <table class="data-table stack" data-testid="sessions">
            <thead>
              <tr>
                <th scope="col" class="narrow">
                  <input
                    type="checkbox"
                    aria-label={t('selectAll')}
                    checked={allSelected}
                    onChange={() => setSelected(allSelected ? new Set() : new Set(all.map((s) => s.name)))}
                  />
                </th>
                <th scope="col">{t('colDate')}</th>
                <th scope="col">{t('colTime')}</th>
                <th scope="col">{t('colSession')}</th>
                <th scope="col" class="hide-narrow">{t('colArtifact')}</th>
                <th scope="col" class="num">{t('colSize')}</th>
                <th scope="col" class="num hide-narrow">{t('colFiles')}</th>
                <th scope="col">{t('colActions')}</th>
              </tr>
            </thead>
            <tbody>
              {all.map((s) => {
                const files = s.files ?? [];
                const isOpen = open.has(s.name);
                return (
                  <Fragment key={s.name}>
                    <tr data-session={s.name} class={selected.has(s.name) ? 'selected' : ''}>
                      <td class="narrow" data-label={t('colSelect')}>
                        <input
                          type="checkbox"
                          aria-label={`${t('colSelect')}: ${s.name}`}
                          checked={selected.has(s.name)}
                          onChange={() => setSelected((old) => toggle(old, s.name))}
                        />
                      </td>
                      <td class="mono" data-label={t('colDate')}>{s.date}</td>
                      <td class="mono" data-label={t('colTime')}>{s.time}</td>
                      <td class="mono wrap" data-label={t('colSession')}>{s.name}</td>
                      <td class="mono hide-narrow" data-label={t('colArtifact')}>{s.artifact || '—'}</td>
                      <td class="num" data-label={t('colSize')}>{formatBytes(s.totalSizeBytes)}</td>
                      <td class="num hide-narrow" data-label={t('colFiles')}>{files.length}</td>
                      <td class="actions-cell">
                        <div class="row-actions">
                        <button
                          type="button"
                          aria-expanded={isOpen}
                          aria-controls={`files-${s.name}`}
                          onClick={() => setOpen((o) => toggle(o, s.name))}
                        >
                          {isOpen ? '▾' : '▸'} {t('showFiles')} ({files.length})
                        </button>
                        <button type="button" disabled={!!zip} onClick={() => void downloadZip([s.name], false)} aria-label={`${t('zip')}: ${s.name}`}>
                          ↓ {t('zip')}
                        </button>
                        <button type="button" class="danger subtle" disabled={busy} onClick={() => setConfirm({ names: [s.name] })} aria-label={`${t('delete')}: ${s.name}`}>
                          {t('delete')}
                        </button>
                        </div>
                      </td>
                    </tr>
                    {isOpen && (
                      <tr class="files-row" id={`files-${s.name}`}>
                        <td colSpan={8}>
                          <FileList session={s.name} files={files} />
                        </td>
                      </tr>
                    )}
                  </Fragment>
                );
              })}
            </tbody>
          </table>
        </div>
      )}

      {confirm && (
        <ConfirmDialog
          title={t('confirm')}
          confirmLabel={t('delete')}
          danger
          onCancel={() => setConfirm(null)}
          onConfirm={() => void doDelete()}
        >
          {confirm === 'all' ? (
            <p>{t('confirmDeleteAll')}</p>
          ) : (
            <>
              <p>{t('confirmDeleteSessions')}</p>
              <ul class="mono">
                {confirm.names.map((n) => (
                  <li key={n}>{n}</li>
                ))}
              </ul>
            </>
          )}
        </ConfirmDialog>
      )}
    </section>
  );
}

function FileList({ session, files }: { session: string; files: DataFile[] }) {
  return (
    <table class="file-table stack" aria-label={session}>
      <thead>
        <tr>
          <th scope="col">{t('colName')}</th>
          <th scope="col">{t('colType')}</th>
          <th scope="col" class="num">{t('colSize')}</th>
          <th scope="col" class="hide-narrow">{t('colModified')}</th>
          <th scope="col">{t('colActions')}</th>
        </tr>
      </thead>
      <tbody>
        {files.map((f) => (
          <tr key={f.name} data-file={f.name}>
            <td class="mono wrap" data-label={t('colName')}>{f.name}</td>
            <td data-label={t('colType')}>
              <span class={`tag ${f.type}`}>{f.type}</span>
            </td>
            <td class="num" data-label={t('colSize')}>{formatBytes(f.sizeBytes)}</td>
            <td class="mono hide-narrow" data-label={t('colModified')}>{f.modTime}</td>
            <td class="actions-cell">
              <div class="row-actions">
              {(f.type === 'bin' || f.type === 'csv') && (
                <a class="button" href={viewerHash(session, f.name)} aria-label={`${t('view')}: ${f.name}`}>
                  {t('view')}
                </a>
              )}
              {(f.type === 'csv' || f.type === 'png') && (
                <a class="button" href={f.url} target="_blank" rel="noopener" aria-label={`${t('open')}: ${f.name}`}>
                  ↗ {t('open')}
                </a>
              )}
              <a class="button" href={f.downloadUrl} download={f.name} aria-label={`${t('download')}: ${f.name}`}>
                ↓ {t('download')}
              </a>
              </div>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

