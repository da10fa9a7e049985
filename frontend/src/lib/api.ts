// The one way the app talks to the server. Every reply passes the same checks: a login that has
// run out sends the browser to the login page, a server without password to the set-up page, and
// any other refusal becomes an ApiError carrying the server's own text for the operator.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

/** Where the browser goes for a reply; null when the reply is the caller's to handle. */
export function gateRedirect(status: number, body: string): string | null {
  let obj: Record<string, unknown> | null = null;
  try {
    const parsed: unknown = JSON.parse(body);
    if (parsed && typeof parsed === 'object') obj = parsed as Record<string, unknown>;
  } catch {
    obj = null;
  }
  // The gate answers {"error":"Unauthorized"}; a 401 with another message (wrong current
  // password in the settings) belongs to the page that asked.
  if (status === 401 && (obj === null || obj.error === 'Unauthorized')) return '/login';
  if (status === 403 && obj !== null && obj.setupRequired === true) return '/setup';
  return null;
}

/** The operator-facing text of an error reply: the JSON "error" member or the plain text. */
export function errorText(status: number, statusText: string, body: string): string {
  const t = body.trim();
  if (t.startsWith('{')) {
    try {
      const obj = JSON.parse(t) as Record<string, unknown>;
      if (typeof obj.error === 'string' && obj.error) return obj.error;
    } catch {
      /* fall through to the text */
    }
  }
  return t || `HTTP ${status} ${statusText}`.trim();
}

let redirecting = false;

function leave(to: string): never {
  if (!redirecting) {
    redirecting = true;
    window.location.assign(to);
  }
  throw new ApiError(0, to === '/login' ? 'ログインが必要です' : '初期セットアップが必要です');
}

/** Checks a reply; returns it when it is a success, otherwise redirects or throws ApiError. */
export async function checkResponse(res: Response): Promise<Response> {
  if (res.ok) return res;
  const body = await res.text().catch(() => '');
  const to = gateRedirect(res.status, body);
  if (to) leave(to);
  throw new ApiError(res.status, errorText(res.status, res.statusText, body));
}

export async function api(path: string, init?: RequestInit): Promise<Response> {
  let res: Response;
  try {
    res = await fetch(path, { credentials: 'same-origin', ...init });
  } catch (e) {
    if (e instanceof DOMException && e.name === 'AbortError') throw e;
    throw new ApiError(0, 'サーバーに接続できません');
  }
  return checkResponse(res);
}

/**
 * A request whose refusals carry a structured answer for the page (status and body as sent);
 * only the login and set-up gates are acted on here.
 */
export async function apiReply(path: string, init?: RequestInit): Promise<{ status: number; body: string }> {
  let res: Response;
  try {
    res = await fetch(path, { credentials: 'same-origin', ...init });
  } catch (e) {
    if (e instanceof DOMException && e.name === 'AbortError') throw e;
    throw new ApiError(0, 'サーバーに接続できません');
  }
  const body = await res.text().catch(() => '');
  if (!res.ok) {
    const to = gateRedirect(res.status, body);
    if (to) leave(to);
  }
  return { status: res.status, body };
}

export async function getJSON<T>(path: string, signal?: AbortSignal): Promise<T> {
  const res = await api(path, { signal });
  return (await res.json()) as T;
}

export function postJSON(path: string, body: unknown, signal?: AbortSignal): Promise<Response> {
  return api(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
}

/** The file name of a Content-Disposition header ("attachment; filename=\"x.zip\""). */
export function dispositionFileName(header: string | null, fallback: string): string {
  if (!header) return fallback;
  const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim());
    } catch {
      /* use the plain form */
    }
  }
  const m = /filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(header) ?? /filename\s*=\s*([^;]+)/i.exec(header);
  const name = m ? m[1].replace(/\\(.)/g, '$1').trim() : '';
  // Only the last path element: a name must never steer where the browser saves.
  const base = name.split(/[\\/]/).pop() ?? '';
  return base || fallback;
}

export interface Progress {
  loaded: number;
  total: number | null;
}

/**
 * Downloads a reply body while reporting progress, then hands it to the browser as a file.
 * Zip downloads are built while they stream, so their total is usually unknown.
 */
export async function downloadWithProgress(
  path: string,
  init: RequestInit,
  fallbackName: string,
  onProgress: (p: Progress) => void,
): Promise<{ name: string; size: number }> {
  const res = await api(path, init);
  const lenText = res.headers.get('Content-Length');
  const total = lenText && /^\d+$/.test(lenText) ? Number(lenText) : null;
  const name = dispositionFileName(res.headers.get('Content-Disposition'), fallbackName);
  const parts: Uint8Array[] = [];
  let loaded = 0;
  onProgress({ loaded, total });
  if (res.body) {
    const reader = res.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
      loaded += value.length;
      onProgress({ loaded, total });
    }
  }
  const blob = new Blob(parts as BlobPart[], { type: res.headers.get('Content-Type') ?? 'application/octet-stream' });
  saveBlob(blob, name);
  return { name, size: blob.size };
}

export function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

/** Multipart upload with progress; XMLHttpRequest because fetch reports no upload progress. */
export function uploadFiles(
  path: string,
  field: string,
  files: File[],
  onProgress: (p: Progress) => void,
  signal?: AbortSignal,
): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const form = new FormData();
    for (const f of files) form.append(field, f, f.name);
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.upload.onprogress = (e) => onProgress({ loaded: e.loaded, total: e.lengthComputable ? e.total : null });
    xhr.onerror = () => reject(new ApiError(0, 'サーバーに接続できません'));
    xhr.onabort = () => reject(new DOMException('aborted', 'AbortError'));
    xhr.onload = () => {
      const body = xhr.responseText ?? '';
      if (xhr.status >= 200 && xhr.status < 300) {
        try {
          resolve(JSON.parse(body));
        } catch {
          resolve(body);
        }
        return;
      }
      const to = gateRedirect(xhr.status, body);
      if (to) {
        try {
          leave(to);
        } catch (e) {
          reject(e);
        }
        return;
      }
      reject(new ApiError(xhr.status, errorText(xhr.status, xhr.statusText, body)));
    };
    signal?.addEventListener('abort', () => xhr.abort());
    xhr.send(form);
  });
}

/** Whether an area's server side exists: unknown API paths fall to the file server's 404. */
export async function apiAvailable(path: string): Promise<boolean> {
  try {
    await api(path);
    return true;
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return false;
    // 405 and other refusals still mean the handler is there.
    if (e instanceof ApiError && e.status !== 0) return true;
    throw e;
  }
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
