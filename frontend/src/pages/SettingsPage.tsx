import { useEffect, useState } from 'preact/hooks';
import { errorMessage, getJSON, postJSON } from '../lib/api';
import type { SettingsReply } from '../lib/types';
import { Notice } from '../components/common';
import { t } from '../i18n';

type Msg = { kind: 'ok' | 'error'; text: string } | null;

/** Code points, as the server counts them for its length rule. */
const length = (s: string) => Array.from(s).length;

export function SettingsPage() {
  const [settings, setSettings] = useState<SettingsReply | null>(null);
  const [version, setVersion] = useState('');
  const [loadError, setLoadError] = useState('');
  const [cur, setCur] = useState('');
  const [pw, setPw] = useState('');
  const [pw2, setPw2] = useState('');
  const [pwMsg, setPwMsg] = useState<Msg>(null);
  const [pwBusy, setPwBusy] = useState(false);
  const [bsURL, setBsURL] = useState('');
  const [docsURL, setDocsURL] = useState('');
  const [urlMsg, setUrlMsg] = useState<Msg>(null);
  const [urlBusy, setUrlBusy] = useState(false);

  const load = async () => {
    try {
      const s = await getJSON<SettingsReply>('/api/settings');
      setSettings(s);
      setBsURL(s.bitstreamURL ?? '');
      setDocsURL(s.docsURL ?? '');
      setLoadError('');
    } catch (e) {
      setLoadError(errorMessage(e));
    }
    try {
      const v = await getJSON<{ version: string }>('/api/version');
      setVersion(v.version);
    } catch {
      setVersion('');
    }
  };

  useEffect(() => {
    void load();
  }, []);

  const changePassword = async (e: Event) => {
    e.preventDefault();
    setPwMsg(null);
    if (pw !== pw2) return setPwMsg({ kind: 'error', text: t('stMismatch') });
    if (length(pw) < 12) return setPwMsg({ kind: 'error', text: t('stTooShort') });
    setPwBusy(true);
    try {
      await postJSON('/api/settings', { authPassword: pw, currentPassword: cur });
      setPwMsg({ kind: 'ok', text: t('stChanged') });
      setCur('');
      setPw('');
      setPw2('');
    } catch (err) {
      setPwMsg({ kind: 'error', text: errorMessage(err) });
    } finally {
      setPwBusy(false);
    }
  };

  const saveURLs = async (e: Event) => {
    e.preventDefault();
    setUrlMsg(null);
    setUrlBusy(true);
    try {
      await postJSON('/api/settings', { bitstreamURL: bsURL.trim(), docsURL: docsURL.trim() });
      setUrlMsg({ kind: 'ok', text: t('stSaved') });
      await load();
    } catch (err) {
      setUrlMsg({ kind: 'error', text: errorMessage(err) });
    } finally {
      setUrlBusy(false);
    }
  };

  return (
    <section class="page narrow-page" aria-labelledby="page-title">
      <h1 id="page-title" tabIndex={-1}>{t('stTitle')}</h1>
      {loadError && <Notice kind="error">{loadError}</Notice>}

      <form class="card" onSubmit={changePassword} aria-labelledby="pw-title" data-testid="password-form">
        <h2 id="pw-title">{t('stPassword')}</h2>
        {settings?.authEnabled !== false && (
          <label>
            <span>{t('stCurrent')}</span>
            <input type="password" autocomplete="current-password" value={cur} onInput={(e) => setCur((e.target as HTMLInputElement).value)} name="current" required />
          </label>
        )}
        <label>
          <span>{t('stNew')}</span>
          <input type="password" autocomplete="new-password" value={pw} onInput={(e) => setPw((e.target as HTMLInputElement).value)} name="new" required />
        </label>
        <label>
          <span>{t('stConfirm')}</span>
          <input type="password" autocomplete="new-password" value={pw2} onInput={(e) => setPw2((e.target as HTMLInputElement).value)} name="confirm" required />
        </label>
        {pwMsg && (
          <Notice kind={pwMsg.kind}>
            <span data-testid="password-message">{pwMsg.text}</span>
          </Notice>
        )}
        <div class="form-actions">
          <button type="submit" class="primary" disabled={pwBusy}>
            {t('stChange')}
          </button>
        </div>
      </form>

      <form class="card" onSubmit={saveURLs} aria-labelledby="url-title">
        <h2 id="url-title">{t('stUrls')}</h2>
        <label>
          <span>{t('stBitstreamURL')}</span>
          <input type="url" value={bsURL} onInput={(e) => setBsURL((e.target as HTMLInputElement).value)} name="bitstreamURL" />
        </label>
        <label>
          <span>{t('stDocsURL')}</span>
          <input type="url" value={docsURL} onInput={(e) => setDocsURL((e.target as HTMLInputElement).value)} name="docsURL" />
        </label>
        {urlMsg && <Notice kind={urlMsg.kind}>{urlMsg.text}</Notice>}
        <div class="form-actions">
          <button type="submit" class="primary" disabled={urlBusy}>
            {t('stSave')}
          </button>
        </div>
      </form>

      <div class="card">
        <dl class="facts">
          <dt>{t('stVersion')}</dt>
          <dd class="mono" data-testid="version">{version || '—'}</dd>
          <dt>{t('stBind')}</dt>
          <dd class="mono">{settings?.bind ?? '—'}</dd>
          <dt>{t('stSessionDays')}</dt>
          <dd class="mono">{settings?.sessionDays ?? '—'}</dd>
        </dl>
      </div>
    </section>
  );
}
