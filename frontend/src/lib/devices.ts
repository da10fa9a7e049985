// The device list as the browser edits it. The list file is free-form JSON owned by this page;
// the server's monitor writes probe results into the same entries, so edits keep every key they
// do not change.

export interface DeviceEntry {
  host?: unknown;
  user?: unknown;
  model?: unknown;
  status?: unknown;
  tx_status?: unknown;
  observe_version?: unknown;
  observe_version_status?: unknown;
  webui_version?: unknown;
  last_checked?: unknown;
  [key: string]: unknown;
}

/** Keys the monitor writes; they describe one board and go stale when host or user change. */
export const PROBE_KEYS = ['status', 'tx_status', 'observe_version', 'observe_version_status', 'webui_version', 'last_checked'] as const;

export const DEFAULT_USER = 'root';
export const MODELS = ['125', '250'] as const;

export interface DeviceForm {
  host: string;
  user: string;
  model: string;
}

export type FormError = 'hostRequired' | 'hostInvalid' | 'userInvalid' | 'modelInvalid' | 'duplicate';

/** A text value of an entry, '' for anything else (the file may hold numbers or nulls). */
export function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/** The list from GET /api/devices: an array of objects, or an error text. */
export function parseDeviceList(value: unknown): DeviceEntry[] {
  if (!Array.isArray(value)) throw new Error('devices.json is not a JSON array');
  return value.map((e, i) => {
    if (!e || typeof e !== 'object' || Array.isArray(e)) throw new Error(`devices.json entry ${i + 1} is not a JSON object`);
    return e as DeviceEntry;
  });
}

const NAME = /^[A-Za-z0-9_][A-Za-z0-9._-]*$/;
// A name or a bracketed IPv6 address, with an optional :port: what the server accepts as an
// SSH target, so a saved entry can always be checked.
const HOST = /^(?:[A-Za-z0-9_][A-Za-z0-9._-]*|\[[0-9A-Fa-f:.]+\])(?::[0-9]{1,5})?$/;

function sameTarget(e: DeviceEntry, host: string, user: string): boolean {
  return text(e.host) === host && (text(e.user) || DEFAULT_USER) === user;
}

/** The first problem of a form, or null. `editing` is the index being edited (null: adding). */
export function validateDeviceForm(form: DeviceForm, list: DeviceEntry[], editing: number | null): FormError | null {
  const host = form.host.trim();
  const user = form.user.trim() || DEFAULT_USER;
  if (host === '') return 'hostRequired';
  if (host.length > 253 || !HOST.test(host)) return 'hostInvalid';
  if (user.length > 32 || !NAME.test(user)) return 'userInvalid';
  if (form.model !== '' && !(MODELS as readonly string[]).includes(form.model)) return 'modelInvalid';
  // The monitor pairs its results with entries by host and user: two such entries would show
  // one board's state twice.
  if (list.some((e, i) => i !== editing && sameTarget(e, host, user))) return 'duplicate';
  return null;
}

export function formOf(e: DeviceEntry | null): DeviceForm {
  if (!e) return { host: '', user: DEFAULT_USER, model: '' };
  return { host: text(e.host), user: text(e.user) || DEFAULT_USER, model: text(e.model) };
}

/** The list with the form saved as a new entry (editing null) or into entry `editing`. */
export function applyDeviceForm(list: DeviceEntry[], editing: number | null, form: DeviceForm): DeviceEntry[] {
  const host = form.host.trim();
  const user = form.user.trim() || DEFAULT_USER;
  const base: DeviceEntry = editing === null ? {} : { ...list[editing] };
  if (editing !== null && !sameTarget(base, host, user)) {
    for (const k of PROBE_KEYS) delete base[k];
  }
  base.host = host;
  base.user = user;
  if (form.model) base.model = form.model;
  else delete base.model;
  if (editing === null) return [...list, base];
  return list.map((e, i) => (i === editing ? base : e));
}

export function removeDevice(list: DeviceEntry[], index: number): DeviceEntry[] {
  return list.filter((_, i) => i !== index);
}

/** A found board as a new entry: its address, the boards' usual user. */
export function isListed(list: DeviceEntry[], ip: string): boolean {
  return list.some((e) => {
    const h = text(e.host);
    return h === ip || h.startsWith(`${ip}:`);
  });
}

export interface CheckReply {
  status?: string;
  tx_status?: string;
  observe_version?: string;
  observe_version_status?: string;
  webui_version?: string;
  error?: string;
}

export type Tone = 'ok' | 'warn' | 'error';

/**
 * How a check reads at a glance. Unreachable is a failure; a board that answers but runs no
 * current device program, or whose state could not be read, needs attention.
 */
export function checkTone(r: CheckReply): Tone {
  if (r.error || r.status === 'offline') return 'error';
  if (r.status !== 'active' && r.status !== 'standby') return 'warn';
  if (r.observe_version_status === 'current' || r.observe_version_status === 'newer') return 'ok';
  return 'warn';
}

/** The SSH key reply: JSON {status, message, pub_key} on most answers, plain text on bad input. */
export function sshKeyOutcome(httpStatus: number, body: string): { ok: boolean; message: string; pubKey: string } {
  const trimmed = body.trim();
  try {
    const obj = JSON.parse(trimmed) as Record<string, unknown>;
    if (obj && typeof obj === 'object' && typeof obj.message === 'string') {
      return {
        ok: httpStatus >= 200 && httpStatus < 300 && obj.status === 'ok',
        message: obj.message,
        pubKey: typeof obj.pub_key === 'string' ? obj.pub_key : '',
      };
    }
  } catch {
    /* plain text */
  }
  return { ok: false, message: trimmed || `HTTP ${httpStatus}`, pubKey: '' };
}
