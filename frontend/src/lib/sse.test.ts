import { describe, expect, it } from 'vitest';
import { SSEParser, lineTone, readEventStream } from './sse';

function feed(chunks: string[]): string[] {
  const p = new SSEParser();
  const out: string[] = [];
  for (const c of chunks) out.push(...p.push(c));
  out.push(...p.end());
  return out;
}

describe('SSEParser', () => {
  it.each<[string, string[], string[]]>([
    ['one event per data line', ['data: a\n\ndata: b\n\n'], ['a', 'b']],
    ['chunks split anywhere', ['da', 'ta: he', 'llo\n', '\ndata: x\n\n'], ['hello', 'x']],
    ['empty text is an event', ['data: \n\n'], ['']],
    ['CRLF framing', ['data: a\r\n\r\n'], ['a']],
    ['no blank after "data:"', ['data:a\n\n'], ['a']],
    ['only one leading blank is dropped', ['data:   indented\n\n'], ['  indented']],
    ['unterminated last event still counts', ['data: last'], ['last']],
    ['a line break inside the text keeps the rest', ['data: first\nsecond\n\n'], ['first\nsecond']],
    ['comments and other fields are skipped', [': ping\nevent: x\ndata: y\n\n'], ['y']],
    ['several data lines are joined', ['data: a\ndata: b\n\n'], ['a\nb']],
  ])('%s', (_name, chunks, want) => expect(feed(chunks)).toEqual(want));
});

describe('readEventStream', () => {
  it('decodes UTF-8 split across chunks', async () => {
    const bytes = new TextEncoder().encode('data: ✓ [250-12 / sum / 1024回] 準備完了\n\ndata: === 完了 ===\n\n');
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (let i = 0; i < bytes.length; i += 3) c.enqueue(bytes.slice(i, i + 3));
        c.close();
      },
    });
    const got: string[] = [];
    await readEventStream(body, (t) => got.push(t));
    expect(got).toEqual(['✓ [250-12 / sum / 1024回] 準備完了', '=== 完了 ===']);
  });
});

describe('lineTone', () => {
  it.each([
    ['✓ [x] SHA-256 一致', 'ok'],
    ['✗ x の取得失敗: HTTP 404', 'error'],
    ['  ❌ a.bin: CSV 書き出し失敗', 'error'],
    ['⚠️ [x] バイナリのみ取得', 'warn'],
    ['Error: Missing -H (host)', 'error'],
    ['[INFO] Found 2 profile(s)', 'info'],
  ])('%s → %s', (line, tone) => expect(lineTone(line)).toBe(tone));
});

describe('parseLiveEvent', () => {
  it('accepts {type, data} objects only', async () => {
    const { parseLiveEvent } = await import('./sharedEvents');
    expect(parseLiveEvent('{"type":"log","data":{"time":"10:00:00","source":"rx","message":"x"}}')?.type).toBe('log');
    expect(parseLiveEvent('not json')).toBeNull();
    expect(parseLiveEvent('{"data":1}')).toBeNull();
    expect(parseLiveEvent('null')).toBeNull();
  });
});
