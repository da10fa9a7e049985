import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorMessage, getJSON, postJSON, uploadFiles, type Progress } from '../lib/api';
import { formatBytes, formatDateTime, shortDigest } from '../lib/format';
import {
  downloadSucceeded,
  matchState,
  profileLabel,
  type ArtifactsReply,
  type BitstreamIdentity,
  type BitstreamProfileView,
  type ProfilesReply,
} from '../lib/types';
import { ConfirmDialog, InfoDialog, Notice, ProgressBar, Spinner, StreamLog } from '../components/common';
import { useEventStream } from '../components/useStream';
import { t } from '../i18n';

type Msg = { kind: 'ok' | 'error' | 'info'; text: string } | null;
type ProfileKey = { device_type: string; fpga_type: string; cycle_count: number };

function keyQuery(p: ProfileKey, extra: Record<string, string> = {}): string {
  return new URLSearchParams({ device_type: p.device_type, fpga_type: p.fpga_type, cycle_count: String(p.cycle_count), ...extra }).toString();
}

function Match({ id }: { id?: BitstreamIdentity }) {
  const m = matchState(id);
  if (m === 'ok') return <span class="badge ok" title={id?.sha256}>✓ {t('bsMatchOk')}</span>;
  if (m === 'bad') return <span class="badge error" title={`${id?.expected_sha256} ≠ ${id?.sha256}`}>✗ {t('bsMatchBad')}</span>;
  if (m === 'nomanifest') return <span class="badge warn">{t('bsMatchNoManifest')}</span>;
  return <span class="muted">{t('bsMatchNone')}</span>;
}

function Has({ yes }: { yes: boolean }) {
  return yes ? <span class="badge ok" aria-label={t('yes')}>✓</span> : <span class="muted" aria-label={t('no')}>—</span>;
}

export function BitstreamsPage() {
  const [profiles, setProfiles] = useState<BitstreamProfileView[] | null>(null);
  const [profilesError, setProfilesError] = useState('');
  const [dir, setDir] = useState<ArtifactsReply | null>(null);
  const [msg, setMsg] = useState<Msg>(null);
  const [upload, setUpload] = useState<Progress | null>(null);
  const [confirm, setConfirm] = useState<BitstreamProfileView | null>(null);
  const [config, setConfig] = useState<{ title: string; text: string } | null>(null);
  const [url, setUrl] = useState('');
  const stream = useEventStream();
  const fileInput = useRef<HTMLInputElement>(null);

  const load = useCallback(async () => {
    const [p, d] = await Promise.allSettled([
      getJSON<ProfilesReply>('/api/bitstreams/profiles'),
      getJSON<ArtifactsReply>('/api/bitstreams'),
    ]);
    if (p.status === 'fulfilled') {
      setProfiles(p.value.profiles ?? []);
      setProfilesError('');
    } else {
      setProfiles([]);
      setProfilesError(errorMessage(p.reason));
    }
    if (d.status === 'fulfilled') setDir(d.value);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // Reload the table once a download stream has ended.
  useEffect(() => {
    if (stream.state === 'ok' || stream.state === 'failed') void load();
  }, [stream.state, load]);

  const fetchProfiles = (p: ProfileKey | null) => {
    const body = p ? { ...p, url: url.trim() } : { url: url.trim() };
    void stream.run('/api/bitstreams/download', body, downloadSucceeded);
  };

  const onUpload = async () => {
    const files = Array.from(fileInput.current?.files ?? []);
    if (files.length === 0) return;
    const bad = files.find((f) => !f.name.endsWith('.bit.bin') && !f.name.endsWith('.json'));
    if (bad) {
      setMsg({ kind: 'error', text: `Unsupported file extension: ${bad.name} (only .bit.bin and .json allowed)` });
      return;
    }
    setMsg(null);
    setUpload({ loaded: 0, total: null });
    try {
      const r = (await uploadFiles('/api/bitstreams/upload', 'file', files, setUpload)) as { uploaded?: string[] };
      setMsg({ kind: 'ok', text: t('bsUploaded', (r.uploaded ?? []).join(', ')) });
      if (fileInput.current) fileInput.current.value = '';
    } catch (e) {
      setMsg({ kind: 'error', text: errorMessage(e) });
    } finally {
      setUpload(null);
      void load();
    }
  };

  const doDelete = async () => {
    const p = confirm;
    setConfirm(null);
    if (!p) return;
    try {
      await postJSON('/api/bitstreams/delete', { device_type: p.device_type, fpga_type: p.fpga_type, cycle_count: p.cycle_count });
      setMsg({ kind: 'ok', text: `${profileLabel(p)}: ${t('done')}` });
    } catch (e) {
      setMsg({ kind: 'error', text: errorMessage(e) });
    }
    void load();
  };

  const showConfig = async (p: ProfileKey) => {
    try {
      const r = await getJSON<{ file_name: string; raw_json: string }>(`/api/bitstreams/config?${keyQuery(p)}`);
      setConfig({ title: r.file_name, text: r.raw_json });
    } catch (e) {
      setMsg({ kind: 'error', text: errorMessage(e) });
    }
  };

  const running = stream.state === 'running';
  const inProfiles = new Set((profiles ?? []).map((p) => p.artifact));
  const others = (dir?.artifacts ?? []).filter((a) => !inProfiles.has(a.artifact));

  return (
    <section class="page" aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title" tabIndex={-1}>{t('bsTitle')}</h1>
        <div class="actions">
          <button type="button" onClick={() => void load()}>
            ⟳ {t('refresh')}
          </button>
        </div>
      </div>
      {dir && (
        <p class="muted small">
          <span class="mono wrap">{t('bsDirectory', dir.directory)}</span>
          <br />
          <span class="mono wrap">{t('bsServer', dir.server_url)}</span>
        </p>
      )}
      {msg && (
        <Notice kind={msg.kind} onClose={() => setMsg(null)}>
          <span data-testid="bs-message">{msg.text}</span>
        </Notice>
      )}

      <div class="card form-row">
        <label class="grow">
          <span>{t('bsUrlOverride')}</span>
          <input type="url" value={url} placeholder={dir?.server_url ?? ''} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
        </label>
        <button type="button" class="primary" disabled={running || (profiles ?? []).length === 0} onClick={() => fetchProfiles(null)}>
          ↓ {t('bsFetchAll')}
        </button>
      </div>

      <StreamLog title={t('bsLog')} lines={stream.lines} state={stream.state} error={stream.error} />

      <h2>{t('bsProfiles')}</h2>
      {profiles === null ? (
        <p>
          <Spinner /> {t('loading')}
        </p>
      ) : profilesError ? (
        <Notice kind="error">
          {t('bsNoRegistry')}: {profilesError}
        </Notice>
      ) : (
        <div class="table-wrap">
          <table class="data-table stack" data-testid="profiles">
            <thead>
              <tr>
                <th scope="col">{t('bsLabel')}</th>
                <th scope="col">{t('bsHasBin')}</th>
                <th scope="col">{t('bsHasJson')}</th>
                <th scope="col" class="num">{t('colSize')}</th>
                <th scope="col">{t('bsSha')}</th>
                <th scope="col">{t('bsMatch')}</th>
                <th scope="col" class="hide-narrow">{t('bsSource')}</th>
                <th scope="col" class="hide-narrow">{t('bsDownloadedAt')}</th>
                <th scope="col">{t('colActions')}</th>
              </tr>
            </thead>
            <tbody>
              {profiles.map((p) => (
                <tr key={p.artifact} data-artifact={p.artifact}>
                  <th scope="row" class="profile-label">
                    {profileLabel(p)}
                    <div class="mono muted small">{p.artifact}</div>
                  </th>
                  <td data-col="has-bin" data-label={t('bsHasBin')}>
                    <Has yes={p.has_bin} />
                  </td>
                  <td data-col="has-json" data-label={t('bsHasJson')}>
                    <Has yes={p.has_json} />
                  </td>
                  <td class="num" data-label={t('colSize')}>{p.has_bin ? formatBytes(p.bin_size) : '—'}</td>
                  <td class="mono" data-label={t('bsSha')} title={p.identity?.sha256 ?? p.identity?.error ?? ''}>
                    {shortDigest(p.identity?.sha256) || '—'}
                  </td>
                  <td data-label={t('bsMatch')}>
                    <Match id={p.identity} />
                  </td>
                  <td class="mono small wrap hide-narrow" data-label={t('bsSource')}>{p.identity?.source_url ?? '—'}</td>
                  <td class="mono small hide-narrow" data-label={t('bsDownloadedAt')}>{formatDateTime(p.identity?.downloaded_at) || '—'}</td>
                  <td class="actions-cell">
                    <div class="row-actions">
                    <button type="button" disabled={running} onClick={() => fetchProfiles(p)} aria-label={`${t('bsFetch')}: ${profileLabel(p)}`}>
                      ↓ {t('bsFetch')}
                    </button>
                    <button type="button" onClick={() => void showConfig(p)} aria-label={`${t('bsConfig')}: ${profileLabel(p)}`}>
                      {t('bsConfig')}
                    </button>
                    <a class="button" href={`/api/bitstreams/config?${keyQuery(p, { download: 'true' })}`} download={`${p.artifact}.json`} aria-label={`${t('bsConfigDownload')}: ${profileLabel(p)}`}>
                      ↓ .json
                    </a>
                    <button
                      type="button"
                      class="danger subtle"
                      disabled={!p.has_bin}
                      onClick={() => setConfirm(p)}
                      aria-label={`${t('bsDeleteBin')}: ${profileLabel(p)}`}
                    >
                      {t('bsDeleteBin')}
                    </button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}

      <h2>{t('bsUpload')}</h2>
      <div class="card form-row">
        <label class="grow">
          <span>{t('bsUploadHint')}</span>
          <input ref={fileInput} type="file" multiple accept=".bin,.json" data-testid="bs-file" disabled={!!upload} />
        </label>
        <button type="button" class="primary" disabled={!!upload} onClick={() => void onUpload()} data-testid="bs-upload">
          ↑ {t('bsUpload')}
        </button>
      </div>
      {upload && <ProgressBar progress={upload} label={t('bsUploadProgress')} />}

      {others.length > 0 && (
        <>
          <h2>{t('bsOtherFiles')}</h2>
          <div class="table-wrap">
            <table class="data-table stack" data-testid="artifacts">
              <thead>
                <tr>
                  <th scope="col">{t('bsArtifact')}</th>
                  <th scope="col">{t('bsHasBin')}</th>
                  <th scope="col">{t('bsHasJson')}</th>
                  <th scope="col" class="num">{t('colSize')}</th>
                  <th scope="col">{t('bsSha')}</th>
                  <th scope="col">{t('bsMatch')}</th>
                </tr>
              </thead>
              <tbody>
                {others.map((a) => (
                  <tr key={a.artifact}>
                    <th scope="row" class="mono">{a.artifact}</th>
                    <td data-label={t('bsHasBin')}><Has yes={a.has_bin} /></td>
                    <td data-label={t('bsHasJson')}><Has yes={a.has_json} /></td>
                    <td class="num" data-label={t('colSize')}>{a.has_bin ? formatBytes(a.bin_size) : '—'}</td>
                    <td class="mono" data-label={t('bsSha')}>{shortDigest(a.identity?.sha256) || '—'}</td>
                    <td data-label={t('bsMatch')}><Match id={a.identity} /></td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}

      {confirm && (
        <ConfirmDialog title={t('confirm')} confirmLabel={t('delete')} danger onCancel={() => setConfirm(null)} onConfirm={() => void doDelete()}>
          <p>{t('bsConfirmDelete', profileLabel(confirm))}</p>
        </ConfirmDialog>
      )}
      {config && (
        <InfoDialog title={config.title} onClose={() => setConfig(null)}>
          <pre class="json" tabIndex={0}>{config.text}</pre>
        </InfoDialog>
      )}
    </section>
  );
}

