// The device list: boards with the state the server's monitor records, editing of the list,
// on-demand check, reboot, discovery on the local network and SSH key installation.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, apiReply, errorMessage, getJSON, postJSON } from '../lib/api';
import {
  DEFAULT_USER,
  MODELS,
  applyDeviceForm,
  checkTone,
  formOf,
  isListed,
  parseDeviceList,
  removeDevice,
  sshKeyOutcome,
  text,
  validateDeviceForm,
  type CheckReply,
  type DeviceEntry,
  type DeviceForm,
  type FormError,
} from '../lib/devices';
import { ConfirmDialog, Notice, Spinner, Unavailable } from '../components/common';
import { t, type Key } from '../i18n';

const POLL_MS = 10_000;

type Msg = { kind: 'ok' | 'error' | 'info'; text: string } | null;
type CheckState = { state: 'running' } | { state: 'done'; reply: CheckReply } | { state: 'failed'; text: string };
interface Found {
  ip: string;
  mac: string;
  hostname: string;
}
type Discovery = { state: 'idle' } | { state: 'running' } | { state: 'done'; found: Found[] } | { state: 'failed'; text: string };

const FORM_ERRORS: Record<FormError, Key> = {
  hostRequired: 'devErrHostRequired',
  hostInvalid: 'devErrHostInvalid',
  userInvalid: 'devErrUserInvalid',
  modelInvalid: 'devErrModelInvalid',
  duplicate: 'devErrDuplicate',
};

function targetKey(e: DeviceEntry): string {
  return `${text(e.host)}\u0000${text(e.user) || DEFAULT_USER}`;
}

function label(e: DeviceEntry): string {
  return `${text(e.user) || DEFAULT_USER}@${text(e.host)}`;
}

function Value({ v }: { v: unknown }) {
  const s = text(v);
  return <>{s || '—'}</>;
}

export default function DevicesPage() {
  const [list, setList] = useState<DeviceEntry[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [missing, setMissing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [msg, setMsg] = useState<Msg>(null);
  const [editing, setEditing] = useState<number | null | undefined>(undefined);
  const [form, setForm] = useState<DeviceForm>(formOf(null));
  const [formError, setFormError] = useState<FormError | null>(null);
  const [checks, setChecks] = useState<Record<string, CheckState>>({});
  const [confirm, setConfirm] = useState<{ kind: 'reboot' | 'remove'; index: number } | null>(null);
  const [rebooting, setRebooting] = useState<string | null>(null);
  const [keyFor, setKeyFor] = useState<DeviceEntry | null>(null);
  const [discovery, setDiscovery] = useState<Discovery>({ state: 'idle' });
  const hostInput = useRef<HTMLInputElement>(null);
  const busy = useRef(false);

  const load = useCallback(async (quiet = false) => {
    if (!quiet) setLoadError('');
    try {
      const got = parseDeviceList(await getJSON<unknown>('/api/devices'));
      // A save in flight owns the list; its own reload follows.
      if (!busy.current) setList(got);
      setLoadError('');
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) setMissing(true);
      else if (!quiet) setLoadError(errorMessage(e));
    }
  }, []);

  useEffect(() => {
    void load();
    // The monitor rewrites the states every few seconds; follow it while the page is open.
    const id = window.setInterval(() => {
      if (!document.hidden) void load(true);
    }, POLL_MS);
    return () => window.clearInterval(id);
  }, [load]);

  useEffect(() => {
    if (editing !== undefined) hostInput.current?.focus();
  }, [editing]);

  /** Sends the whole list; true when the server took it. */
  const save = async (next: DeviceEntry[], okText: string): Promise<boolean> => {
    setSaving(true);
    busy.current = true;
    setMsg(null);
    try {
      await postJSON('/api/devices', next);
      setList(next);
      setMsg({ kind: 'ok', text: okText });
      return true;
    } catch (e) {
      setMsg({ kind: 'error', text: `${t('devSaveFailed')}: ${errorMessage(e)}` });
      return false;
    } finally {
      busy.current = false;
      setSaving(false);
      void load(true);
    }
  };

  const openForm = (index: number | null) => {
    setEditing(index);
    setForm(formOf(index === null ? null : (list ?? [])[index]));
    setFormError(null);
  };

  const submitForm = async (e: Event) => {
    e.preventDefault();
    if (!list || editing === undefined || saving) return;
    const err = validateDeviceForm(form, list, editing);
    setFormError(err);
    if (err) {
      hostInput.current?.focus();
      return;
    }
    const next = applyDeviceForm(list, editing, form);
    const host = form.host.trim();
    if (await save(next, t(editing === null ? 'devAdded' : 'devUpdated', host))) setEditing(undefined);
  };

  const runCheck = async (d: DeviceEntry) => {
    const key = targetKey(d);
    setChecks((c) => ({ ...c, [key]: { state: 'running' } }));
    try {
      const res = await postJSON('/api/devices/check', { host: text(d.host), user: text(d.user) || DEFAULT_USER });
      const reply = (await res.json()) as CheckReply;
      setChecks((c) => ({ ...c, [key]: { state: 'done', reply } }));
    } catch (e) {
      setChecks((c) => ({ ...c, [key]: { state: 'failed', text: errorMessage(e) } }));
    }
  };

  const reboot = async (d: DeviceEntry) => {
    const key = targetKey(d);
    setRebooting(key);
    setMsg(null);
    try {
      const res = await postJSON('/api/devices/reboot', { host: text(d.host), user: text(d.user) || DEFAULT_USER });
      setMsg({ kind: 'ok', text: `${label(d)}: ${(await res.text()).trim()}` });
    } catch (e) {
      setMsg({ kind: 'error', text: `${label(d)}: ${errorMessage(e)}` });
    } finally {
      setRebooting(null);
    }
  };

  const discover = async () => {
    setDiscovery({ state: 'running' });
    try {
      const found = await getJSON<Found[] | null>('/api/devices/discover');
      setDiscovery({ state: 'done', found: Array.isArray(found) ? found : [] });
    } catch (e) {
      setDiscovery({ state: 'failed', text: errorMessage(e) });
    }
  };

  const addFound = (f: Found) => {
    if (!list) return;
    const entry = { host: f.ip, user: DEFAULT_USER, model: '' };
    if (validateDeviceForm(entry, list, null) !== null) return;
    void save(applyDeviceForm(list, null, entry), t('devAdded', f.ip));
  };

  const onConfirm = async () => {
    if (!confirm || !list) return;
    const { kind, index } = confirm;
    const d = list[index];
    setConfirm(null);
    if (kind === 'reboot') await reboot(d);
    else {
      if (editing === index) setEditing(undefined);
      await save(removeDevice(list, index), t('devRemoved', text(d.host)));
    }
  };

  const field = (k: keyof DeviceForm) => (e: Event) => setForm((f) => ({ ...f, [k]: (e.target as HTMLInputElement).value }));

  return (
    <section class="page" aria-labelledby="page-title">
      <div class="page-head">
        <h1 id="page-title" tabIndex={-1}>{t('devTitle')}</h1>
        {list && (
          <div class="actions">
            <button type="button" onClick={() => void load()}>
              ⟳ {t('refresh')}
            </button>
            <button type="button" class="primary" onClick={() => openForm(null)} disabled={saving} data-testid="dev-add">
              ＋ {t('devAdd')}
            </button>
          </div>
        )}
      </div>
      {missing && <Unavailable title={t('devTitle')} onRetry={() => { setMissing(false); void load(); }} />}
      {!missing && list === null && !loadError && (
        <p>
          <Spinner /> {t('loading')}
        </p>
      )}
      {loadError && <Notice kind="error">{loadError}</Notice>}
      {msg && (
        <div data-testid="dev-message">
          <Notice kind={msg.kind} onClose={() => setMsg(null)}>
            {msg.text}
          </Notice>
        </div>
      )}

      {list && editing !== undefined && (
        <form class="card device-form" onSubmit={submitForm} aria-labelledby="dev-form-title" data-testid="dev-form" noValidate>
          <h2 id="dev-form-title">{editing === null ? t('devAddTitle') : t('devEditTitle', text(list[editing]?.host))}</h2>
          <div class="form-row">
            <label class="grow">
              <span>{t('devHost')}</span>
              <input
                ref={hostInput}
                class="mono"
                value={form.host}
                onInput={field('host')}
                placeholder="192.168.1.100"
                autocomplete="off"
                spellcheck={false}
                aria-invalid={formError === 'hostRequired' || formError === 'hostInvalid' || formError === 'duplicate'}
                aria-describedby="dev-form-hint"
                data-testid="dev-host"
              />
            </label>
            <label>
              <span>{t('devUser')}</span>
              <input class="mono" value={form.user} onInput={field('user')} autocomplete="off" spellcheck={false} aria-invalid={formError === 'userInvalid'} data-testid="dev-user" />
            </label>
            <label>
              <span>{t('devModel')}</span>
              <select value={form.model} onChange={field('model')} data-testid="dev-model">
                <option value="">{t('devModelNone')}</option>
                {MODELS.map((m) => (
                  <option key={m} value={m}>
                    STEMlab {m}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <p id="dev-form-hint" class="muted small">{t('devHostHint')}</p>
          {formError && <Notice kind="error">{t(FORM_ERRORS[formError])}</Notice>}
          <div class="toolbar">
            <span class="spacer" />
            <button type="button" onClick={() => setEditing(undefined)} disabled={saving}>
              {t('cancel')}
            </button>
            <button type="submit" class="primary" disabled={saving} data-testid="dev-save">
              {saving && <Spinner />} {t('devSave')}
            </button>
          </div>
        </form>
      )}

      {list &&
        (list.length === 0 ? (
          <p class="empty">{t('devNone')}</p>
        ) : (
          <div class="table-wrap">
            <table class="data-table stack" data-testid="devices">
              <thead>
                <tr>
                  <th scope="col">{t('devHost')}</th>
                  <th scope="col">{t('devUser')}</th>
                  <th scope="col">{t('devStatus')}</th>
                  <th scope="col">{t('devTx')}</th>
                  <th scope="col">{t('devVersion')}</th>
                  <th scope="col" class="hide-narrow">{t('devChecked')}</th>
                  <th scope="col">{t('devCheckResult')}</th>
                  <th scope="col">{t('colActions')}</th>
                </tr>
              </thead>
              <tbody>
                {list.map((d, i) => {
                  const key = targetKey(d);
                  const c = checks[key];
                  const status = text(d.status);
                  return (
                    <tr key={`${i}-${key}`} data-host={text(d.host)}>
                      <th scope="row" class="mono wrap">
                        {text(d.host) || '—'}
                        {text(d.model) && <div class="muted small">STEMlab {text(d.model)}</div>}
                      </th>
                      <td class="mono" data-label={t('devUser')}>{text(d.user) || DEFAULT_USER}</td>
                      <td data-label={t('devStatus')} data-col="status">
                        {status ? <span class={`badge status-${status}`}>{status}</span> : <span class="muted">{t('devNotChecked')}</span>}
                      </td>
                      <td data-label={t('devTx')}>
                        <Value v={d.tx_status} />
                      </td>
                      <td class="mono" data-label={t('devVersion')}>
                        <Value v={d.observe_version} /> {text(d.observe_version_status) && <span class="muted">({text(d.observe_version_status)})</span>}
                      </td>
                      <td class="mono small hide-narrow" data-label={t('devChecked')}>
                        <Value v={d.last_checked} />
                      </td>
                      <td data-label={t('devCheckResult')} data-col="check" aria-live="polite">
                        <CheckCell c={c} />
                      </td>
                      <td class="actions-cell">
                        <div class="row-actions">
                          <button type="button" disabled={c?.state === 'running' || !text(d.host)} onClick={() => void runCheck(d)} aria-label={`${t('devCheck')}: ${label(d)}`}>
                            {t('devCheck')}
                          </button>
                          <button type="button" disabled={saving} onClick={() => openForm(i)} aria-label={`${t('devEdit')}: ${label(d)}`}>
                            {t('devEdit')}
                          </button>
                          <button type="button" disabled={!text(d.host)} onClick={() => setKeyFor(d)} aria-label={`${t('devSshKey')}: ${label(d)}`}>
                            {t('devSshKey')}
                          </button>
                          <button
                            type="button"
                            class="danger subtle"
                            disabled={rebooting === key || !text(d.host)}
                            onClick={() => setConfirm({ kind: 'reboot', index: i })}
                            aria-label={`${t('devReboot')}: ${label(d)}`}
                          >
                            {rebooting === key && <Spinner />} {t('devReboot')}
                          </button>
                          <button type="button" class="danger subtle" disabled={saving} onClick={() => setConfirm({ kind: 'remove', index: i })} aria-label={`${t('devRemove')}: ${label(d)}`}>
                            {t('devRemove')}
                          </button>
                        </div>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        ))}

      {list && (
        <>
          <h2>{t('devDiscover')}</h2>
          <div class="toolbar">
            <p class="muted grow-text">{t('devDiscoverLead')}</p>
            <button type="button" onClick={() => void discover()} disabled={discovery.state === 'running'} data-testid="dev-discover">
              {discovery.state === 'running' && <Spinner />} {t('devDiscoverRun')}
            </button>
          </div>
          {discovery.state === 'failed' && <Notice kind="error">{discovery.text}</Notice>}
          {discovery.state === 'done' &&
            (discovery.found.length === 0 ? (
              <p class="empty" data-testid="dev-found-none">{t('devDiscoverNone')}</p>
            ) : (
              <div class="table-wrap">
                <table class="data-table stack" data-testid="dev-found">
                  <thead>
                    <tr>
                      <th scope="col">{t('devIp')}</th>
                      <th scope="col">{t('devMac')}</th>
                      <th scope="col">{t('devHostname')}</th>
                      <th scope="col">{t('colActions')}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {discovery.found.map((f, i) => (
                      <tr key={`${i}-${f.ip}`}>
                        <th scope="row" class="mono">{f.ip}</th>
                        <td class="mono" data-label={t('devMac')}>{f.mac}</td>
                        <td class="mono" data-label={t('devHostname')}>{f.hostname}</td>
                        <td class="actions-cell">
                          {isListed(list, f.ip) ? (
                            <span class="badge ok">{t('devListed')}</span>
                          ) : (
                            <button type="button" disabled={saving} onClick={() => addFound(f)} aria-label={`${t('devAddFound')}: ${f.ip}`}>
                              ＋ {t('devAddFound')}
                            </button>
                          )}
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            ))}
        </>
      )}

      {confirm && list && list[confirm.index] && (
        <ConfirmDialog
          title={confirm.kind === 'reboot' ? t('devRebootTitle') : t('devRemoveTitle')}
          confirmLabel={confirm.kind === 'reboot' ? t('devReboot') : t('devRemove')}
          danger
          onConfirm={() => void onConfirm()}
          onCancel={() => setConfirm(null)}
        >
          <p>{t(confirm.kind === 'reboot' ? 'devRebootBody' : 'devRemoveBody', label(list[confirm.index]))}</p>
        </ConfirmDialog>
      )}
      {keyFor && <SshKeyDialog device={keyFor} onClose={() => setKeyFor(null)} />}
    </section>
  );
}

function CheckCell({ c }: { c: CheckState | undefined }) {
  if (!c) return <span class="muted">—</span>;
  if (c.state === 'running')
    return (
      <span data-verdict="running">
        <Spinner /> {t('devChecking')}
      </span>
    );
  if (c.state === 'failed')
    return (
      <div data-verdict="error">
        <span class="badge error">✗ {t('failed')}</span>
        <div class="small wrap">{c.text}</div>
      </div>
    );
  const r = c.reply;
  const tone = checkTone(r);
  return (
    <div data-verdict={tone}>
      <span class={`badge ${tone}`}>
        {tone === 'ok' ? '✓' : tone === 'warn' ? '!' : '✗'} {r.status ?? '—'}
      </span>{' '}
      {tone !== 'error' && (
      <span class="small">
        TX {r.tx_status ?? '—'} · {r.observe_version ?? '—'} ({r.observe_version_status ?? '—'}) · Web UI {r.webui_version ?? '—'}
      </span>
      )}
      {r.error && <div class="small wrap mono check-error">{r.error}</div>}
    </div>
  );
}

/** Asks for the board's password once; the password lives only in the field until sent. */
function SshKeyDialog({ device, onClose }: { device: DeviceEntry; onClose: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  const pw = useRef<HTMLInputElement>(null);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; message: string; pubKey: string } | null>(null);

  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    pw.current?.focus();
    return () => d?.close();
  }, []);

  const submit = async (e: Event) => {
    e.preventDefault();
    const field = pw.current;
    if (!field || running) return;
    setRunning(true);
    setResult(null);
    // Read straight from the field and clear it: the password is kept in no state or store.
    const body = JSON.stringify({ host: text(device.host), user: text(device.user) || DEFAULT_USER, password: field.value });
    field.value = '';
    try {
      const r = await apiReply('/api/devices/sshkey', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      setResult(sshKeyOutcome(r.status, r.body));
    } catch (err) {
      setResult({ ok: false, message: errorMessage(err), pubKey: '' });
    } finally {
      field.value = '';
      setRunning(false);
      field.focus();
    }
  };

  return (
    <dialog ref={ref} class="dialog" aria-labelledby="sshkey-title" onCancel={(e) => { e.preventDefault(); if (!running) onClose(); }}>
      <form onSubmit={submit} data-testid="dev-sshkey">
        <h2 id="sshkey-title">{t('devSshKeyTitle', label(device))}</h2>
        <div class="dialog-body">
          <p class="muted">{t('devSshKeyLead')}</p>
          <label>
            <span>{t('devPassword')}</span>
            <input ref={pw} type="password" autocomplete="off" disabled={running} data-testid="dev-password" />
          </label>
          {running && (
            <p>
              <Spinner /> {t('devSshKeyRunning')}
            </p>
          )}
          {result && (
            <div data-testid="dev-sshkey-result" data-ok={String(result.ok)}>
              <Notice kind={result.ok ? 'ok' : 'error'}>{result.message}</Notice>
              {result.pubKey && <pre class="json small wrap">{result.pubKey}</pre>}
            </div>
          )}
        </div>
        <div class="dialog-actions">
          <button type="button" onClick={onClose} disabled={running}>
            {t('close')}
          </button>
          <button type="submit" class="primary" disabled={running}>
            {t('devSshKeyInstall')}
          </button>
        </div>
      </form>
    </dialog>
  );
}
