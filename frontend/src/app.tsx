import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api } from './lib/api';
import { getLang, setLang, t, type Key } from './i18n';
import { useRoute } from './router';
import { DataPage } from './pages/DataPage';
import { BitstreamsPage } from './pages/BitstreamsPage';
import { SettingsPage } from './pages/SettingsPage';
import { ConsolePage, ObservationPage } from './pages/Areas';
import { Spinner } from './components/common';

const NAV: { path: string; key: Key }[] = [
  { path: '/observation', key: 'navObservation' },
  { path: '/console', key: 'navConsole' },
  { path: '/data', key: 'navData' },
  { path: '/bitstreams', key: 'navBitstreams' },
  { path: '/devices', key: 'navDevices' },
  { path: '/settings', key: 'navSettings' },
];

const DEFAULT_PATH = '/data';

// The viewer brings uPlot along; it loads when first opened so the first page stays small.
let viewerModule: Promise<{ default: ComponentType<{ session: string; file: string }> }> | null = null;

function LazyViewer({ session, file }: { session: string; file: string }) {
  const [Comp, setComp] = useState<ComponentType<{ session: string; file: string }> | null>(null);
  useEffect(() => {
    viewerModule ??= import('./pages/ViewerPage');
    void viewerModule.then((m) => setComp(() => m.default));
  }, []);
  if (!Comp)
    return (
      <p>
        <Spinner /> {t('loading')}
      </p>
    );
  return <Comp session={session} file={file} />;
}

// Pages the operator opens now and then load on first visit.
let devicesModule: Promise<{ default: ComponentType }> | null = null;

function LazyDevices() {
  const [Comp, setComp] = useState<ComponentType | null>(null);
  useEffect(() => {
    devicesModule ??= import('./pages/DevicesPage');
    void devicesModule.then((m) => setComp(() => m.default));
  }, []);
  if (!Comp)
    return (
      <p>
        <Spinner /> {t('loading')}
      </p>
    );
  return <Comp />;
}

export function App() {
  const route = useRoute();
  const [, setLangState] = useState(getLang());
  const [loggingOut, setLoggingOut] = useState(false);

  const path = route.path === '/' ? DEFAULT_PATH : route.path;
  const area = NAV.find((n) => path === n.path || path.startsWith(`${n.path}/`));

  useEffect(() => {
    document.title = `${area ? t(area.key) : ''} — ${t('appName')}`;
    // Move focus to the new page's heading so keyboard and screen-reader users land on it.
    const h = document.getElementById('page-title');
    if (h && document.activeElement && document.activeElement.closest('nav')) h.focus({ preventScroll: true });
  });

  const logout = async () => {
    setLoggingOut(true);
    try {
      await api('/api/logout', { method: 'POST' });
    } finally {
      window.location.assign('/login');
    }
  };

  let page;
  if (path === '/data/view') page = <LazyViewer session={route.params.get('session') ?? ''} file={route.params.get('file') ?? ''} />;
  else if (path === '/data') page = <DataPage />;
  else if (path === '/bitstreams') page = <BitstreamsPage />;
  else if (path === '/settings') page = <SettingsPage />;
  else if (path === '/observation') page = <ObservationPage />;
  else if (path === '/console') page = <ConsolePage />;
  else if (path === '/devices') page = <LazyDevices />;
  else page = <DataPage />;

  return (
    <>
      <a class="skip" href="#main" onClick={(e) => { e.preventDefault(); document.getElementById('main')?.focus(); }}>
        {t('skipToContent')}
      </a>
      <header class="top">
        <a class="brand" href={`#${DEFAULT_PATH}`}>
          <span class="logo" aria-hidden="true">◉</span> {t('appName')}
        </a>
        <nav aria-label="main">
          <ul>
            {NAV.map((n) => (
              <li key={n.path}>
                <a href={`#${n.path}`} aria-current={area?.path === n.path ? 'page' : undefined}>
                  {t(n.key)}
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <div class="top-actions">
          <button
            type="button"
            class="subtle"
            lang={getLang() === 'ja' ? 'en' : 'ja'}
            onClick={() => {
              setLang(getLang() === 'ja' ? 'en' : 'ja');
              setLangState(getLang());
            }}
          >
            {t('language')}
          </button>
          <button type="button" class="subtle" onClick={() => void logout()} disabled={loggingOut} data-testid="logout">
            {t('logout')}
          </button>
        </div>
      </header>
      <main id="main" tabIndex={-1} key={`${getLang()}${path}`}>
        {page}
      </main>
    </>
  );
}
