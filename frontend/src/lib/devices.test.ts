import { describe, expect, it } from 'vitest';
import {
  applyDeviceForm,
  checkTone,
  formOf,
  isListed,
  parseDeviceList,
  removeDevice,
  sshKeyOutcome,
  validateDeviceForm,
  type CheckReply,
  type DeviceEntry,
  type FormError,
} from './devices';

const probed: DeviceEntry = {
  host: 'rp-f00a05.local',
  user: 'root',
  model: '250',
  config: { rx: { model: '250' } },
  status: 'active',
  tx_status: 'idle',
  observe_version: 'v0.19.4',
  observe_version_status: 'current',
  webui_version: 'v0.19.4',
  last_checked: '2026-12-15 09:00:00',
};

describe('parseDeviceList', () => {
  it('takes an array of objects and refuses anything else with a clear text', () => {
    expect(parseDeviceList([])).toEqual([]);
    expect(parseDeviceList([probed, { note: 'free-form' }])).toHaveLength(2);
    expect(() => parseDeviceList({ host: 'x' })).toThrow(/not a JSON array/);
    expect(() => parseDeviceList(null)).toThrow(/not a JSON array/);
    expect(() => parseDeviceList([probed, 'rp1'])).toThrow(/entry 2 is not a JSON object/);
    expect(() => parseDeviceList([[1]])).toThrow(/entry 1/);
  });
});

describe('validateDeviceForm', () => {
  const list = [probed, { host: '192.168.1.23', user: 'admin' }, { host: '10.0.0.9' }];
  it.each<[string, string, string, number | null, FormError | null]>([
    ['192.168.1.10', 'root', '', null, null],
    ['  192.168.1.10  ', '', '125', null, null],
    ['127.0.0.1:1', 'root', '', null, null],
    ['[fe80::1]:2222', 'root', '250', null, null],
    ['rp_1.local', 'pi-user.2', '', null, null],
    ['', 'root', '', null, 'hostRequired'],
    ['   ', 'root', '', null, 'hostRequired'],
    ['-oProxyCommand=x', 'root', '', null, 'hostInvalid'],
    ['host name', 'root', '', null, 'hostInvalid'],
    ['rp1;reboot', 'root', '', null, 'hostInvalid'],
    ['rp1:port', 'root', '', null, 'hostInvalid'],
    ['fe80::1', 'root', '', null, 'hostInvalid'],
    ['a'.repeat(254), 'root', '', null, 'hostInvalid'],
    ['rp1', '-l', '', null, 'userInvalid'],
    ['rp1', 'ro ot', '', null, 'userInvalid'],
    ['rp1', 'u'.repeat(33), '', null, 'userInvalid'],
    ['rp1', 'root', '500', null, 'modelInvalid'],
    // Host and user pair with the monitor's results, so one pair is one entry.
    ['rp-f00a05.local', 'root', '', null, 'duplicate'],
    ['rp-f00a05.local', '', '', null, 'duplicate'],
    ['10.0.0.9', 'root', '', null, 'duplicate'],
    ['192.168.1.23', 'root', '', null, null],
    ['rp-f00a05.local', 'root', '125', 0, null],
    ['10.0.0.9', 'root', '', 0, 'duplicate'],
  ])('%j user %j model %j editing %s → %s', (host, user, model, editing, want) =>
    expect(validateDeviceForm({ host, user, model }, list, editing)).toBe(want),
  );
});

describe('applyDeviceForm and removeDevice', () => {
  it('adds a trimmed entry with the default user and no empty model', () => {
    const out = applyDeviceForm([probed], null, { host: ' 127.0.0.1:1 ', user: ' ', model: '' });
    expect(out).toEqual([probed, { host: '127.0.0.1:1', user: 'root' }]);
  });

  it('keeps every other key of an edited entry and the probe results while the board is the same', () => {
    const [e] = applyDeviceForm([probed], 0, { host: 'rp-f00a05.local', user: 'root', model: '125' });
    expect(e).toEqual({ ...probed, model: '125' });
    const [cleared] = applyDeviceForm([probed], 0, { ...formOf(probed), model: '' });
    expect(cleared).not.toHaveProperty('model');
    expect(cleared.config).toEqual(probed.config);
  });

  it.each([
    ['another host', { host: '192.168.1.50', user: 'root', model: '250' }],
    ['another user', { host: 'rp-f00a05.local', user: 'admin', model: '250' }],
  ])('drops the old board state for %s', (_, form) => {
    const [e] = applyDeviceForm([probed], 0, form);
    expect(e).toEqual({ host: form.host, user: form.user, model: '250', config: probed.config });
  });

  it('leaves the input list untouched and edits or removes only the chosen position', () => {
    const list: DeviceEntry[] = [{ host: 'a' }, { host: 'b' }, { host: 'c' }];
    const copy = structuredClone(list);
    expect(applyDeviceForm(list, 1, { host: 'bb', user: 'root', model: '' }).map((e) => e.host)).toEqual(['a', 'bb', 'c']);
    expect(removeDevice(list, 1).map((e) => e.host)).toEqual(['a', 'c']);
    expect(removeDevice(list, 5)).toEqual(list);
    expect(list).toEqual(copy);
  });

  it('fills the form from an entry, with root for a missing or non-text user', () => {
    expect(formOf(null)).toEqual({ host: '', user: 'root', model: '' });
    expect(formOf({ host: 'rp1', user: 7, model: 250 })).toEqual({ host: 'rp1', user: 'root', model: '' });
  });
});

describe('isListed', () => {
  it('matches an address with or without a port, not a longer address', () => {
    const list: DeviceEntry[] = [{ host: '192.168.1.2' }, { host: '192.168.1.30:2222' }, { host: 5 }];
    expect(isListed(list, '192.168.1.2')).toBe(true);
    expect(isListed(list, '192.168.1.30')).toBe(true);
    expect(isListed(list, '192.168.1.3')).toBe(false);
    expect(isListed(list, '192.168.1.20')).toBe(false);
  });
});

describe('checkTone', () => {
  it.each<[CheckReply, string]>([
    [{ status: 'offline', tx_status: 'unknown', observe_version_status: 'unknown', error: 'exit status 255: ssh: connect refused' }, 'error'],
    [{ status: 'offline' }, 'error'],
    // A failure text wins even if a status slipped through.
    [{ status: 'active', observe_version_status: 'current', error: 'x' }, 'error'],
    [{ status: 'active', observe_version_status: 'current' }, 'ok'],
    [{ status: 'standby', observe_version_status: 'newer' }, 'ok'],
    [{ status: 'standby', observe_version_status: 'outdated' }, 'warn'],
    [{ status: 'active', observe_version_status: 'missing' }, 'warn'],
    [{ status: 'unknown', observe_version_status: 'current' }, 'warn'],
    [{}, 'warn'],
  ])('%j → %s', (r, want) => expect(checkTone(r)).toBe(want));
});

describe('sshKeyOutcome', () => {
  it.each<[number, string, { ok: boolean; message: string; pubKey: string }]>([
    [200, '{"status":"ok","message":"✓ 完了","pub_key":"ssh-ed25519 AAAA op@pc"}', { ok: true, message: '✓ 完了', pubKey: 'ssh-ed25519 AAAA op@pc' }],
    [401, '{"status":"error","message":"パスワード認証に失敗しました: auth"}\n', { ok: false, message: 'パスワード認証に失敗しました: auth', pubKey: '' }],
    [200, '{"status":"error","message":"odd"}', { ok: false, message: 'odd', pubKey: '' }],
    [400, 'Host is required\n', { ok: false, message: 'Host is required', pubKey: '' }],
    [400, 'Invalid JSON payload\n', { ok: false, message: 'Invalid JSON payload', pubKey: '' }],
    [502, '', { ok: false, message: 'HTTP 502', pubKey: '' }],
  ])('%d %j', (status, body, want) => expect(sshKeyOutcome(status, body)).toEqual(want));
});
