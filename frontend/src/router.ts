import { useEffect, useMemo, useState } from 'preact/hooks';

// Hash routes keep every page switch inside the loaded app: the server's file server has no
// fallback for unknown paths, and a hash change never reloads the page.

export interface Route {
  path: string;
  params: URLSearchParams;
}

export function parseHash(hash: string): Route {
  const h = hash.replace(/^#/, '') || '/';
  const q = h.indexOf('?');
  const path = q >= 0 ? h.slice(0, q) : h;
  return { path: path.startsWith('/') ? path : `/${path}`, params: new URLSearchParams(q >= 0 ? h.slice(q + 1) : '') };
}

export function useRoute(): Route {
  const [hash, setHash] = useState(() => window.location.hash);
  useEffect(() => {
    const on = () => setHash(window.location.hash);
    window.addEventListener('hashchange', on);
    // The hash may have changed between the first render and this listener (a link followed
    // while the app starts); that change fired no event we could hear.
    on();
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return useMemo(() => parseHash(hash), [hash]);
}

export function viewerHash(session: string, file: string): string {
  return `#/data/view?${new URLSearchParams({ session, file }).toString()}`;
}
