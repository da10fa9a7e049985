import { describe, expect, it } from 'vitest';
import { dispositionFileName, errorText, gateRedirect } from './api';

describe('gateRedirect', () => {
  it.each<[number, string, string | null]>([
    [401, '{"error":"Unauthorized"}\n', '/login'],
    [401, '', '/login'],
    [401, '{"error":"現在のパスワードが正しくありません"}\n', null],
    [403, '{"error":"setup required","setupRequired":true}\n', '/setup'],
    [403, '初期セットアップは localhost からのみ実行できます。\n', null],
    [404, '404 page not found\n', null],
    [500, '{"setupRequired":true}', null],
  ])('%d %j → %s', (status, body, want) => expect(gateRedirect(status, body)).toBe(want));
});

describe('errorText', () => {
  it('prefers the JSON error, then the plain text, then the status', () => {
    expect(errorText(401, 'Unauthorized', '{"error":"現在のパスワードが正しくありません"}\n')).toBe('現在のパスワードが正しくありません');
    expect(errorText(400, 'Bad Request', 'パスワードは12文字以上にしてください\n')).toBe('パスワードは12文字以上にしてください');
    expect(errorText(500, 'Internal Server Error', '')).toBe('HTTP 500 Internal Server Error');
    expect(errorText(400, '', '{not json')).toBe('{not json');
  });
});

describe('dispositionFileName', () => {
  it.each<[string | null, string]>([
    ['attachment; filename="session_20240101-120000.zip"', 'session_20240101-120000.zip'],
    ['attachment; filename=plain.zip', 'plain.zip'],
    ['attachment; filename="a \\"q\\".zip"', 'a "q".zip'],
    ["attachment; filename*=UTF-8''%E8%A6%B3%E6%B8%AC.zip", '観測.zip'],
    ['attachment; filename="../../etc/x.zip"', 'x.zip'],
    ['attachment; filename=""', 'fallback.zip'],
    [null, 'fallback.zip'],
  ])('%j → %s', (h, want) => expect(dispositionFileName(h, 'fallback.zip')).toBe(want));
});
