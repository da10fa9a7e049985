// Reading the server's event streams: "data: <text>\n\n" framing over a fetch response body.

/**
 * Incremental parser for event-stream text. Feed it decoded text in arbitrary chunks; it returns
 * the complete events seen so far (each the joined data lines of one event).
 *
 * The server writes progress text unchanged after "data: ", so a text holding a line break arrives
 * as a "data:" line followed by a bare line. Such bare lines are kept as further lines of the same
 * event rather than dropped as unknown fields: the operator must see the whole message.
 */
export class SSEParser {
  private buf = '';
  private lines: string[] = [];

  push(chunk: string): string[] {
    this.buf += chunk;
    const out: string[] = [];
    for (;;) {
      const nl = this.buf.indexOf('\n');
      if (nl < 0) break;
      let line = this.buf.slice(0, nl);
      this.buf = this.buf.slice(nl + 1);
      if (line.endsWith('\r')) line = line.slice(0, -1);
      this.takeLine(line, out);
    }
    return out;
  }

  /** Call at the end of the stream: an unterminated last event still counts. */
  end(): string[] {
    const out: string[] = [];
    if (this.buf.length > 0) {
      this.takeLine(this.buf.endsWith('\r') ? this.buf.slice(0, -1) : this.buf, out);
      this.buf = '';
    }
    if (this.lines.length > 0) {
      out.push(this.lines.join('\n'));
      this.lines = [];
    }
    return out;
  }

  private takeLine(line: string, out: string[]): void {
    if (line === '') {
      if (this.lines.length > 0) {
        out.push(this.lines.join('\n'));
        this.lines = [];
      }
      return;
    }
    if (line.startsWith(':')) return; // comment
    if (line.startsWith('data:')) {
      const v = line.slice(5);
      this.lines.push(v.startsWith(' ') ? v.slice(1) : v);
      return;
    }
    if (/^(event|id|retry):/.test(line)) return;
    this.lines.push(line);
  }
}

/**
 * Reads an event-stream response body to its end, calling onEvent for each event as it arrives.
 * Resolves when the stream ends; rejects on a network error or abort.
 */
export async function readEventStream(
  body: ReadableStream<Uint8Array>,
  onEvent: (text: string) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  const parser = new SSEParser();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      for (const ev of parser.push(decoder.decode(value, { stream: true }))) onEvent(ev);
    }
    for (const ev of parser.push(decoder.decode())) onEvent(ev);
    for (const ev of parser.end()) onEvent(ev);
  } finally {
    reader.releaseLock();
  }
}

export type LineTone = 'ok' | 'warn' | 'error' | 'info';

/** Colour hint for a progress line from its leading sign, as the server's messages use them. */
export function lineTone(text: string): LineTone {
  const t = text.trimStart();
  if (t.startsWith('✗') || t.startsWith('❌') || t.startsWith('Error:') || t.startsWith('[ERROR]')) return 'error';
  if (t.startsWith('⚠')) return 'warn';
  if (t.startsWith('✓') || t.startsWith('✅')) return 'ok';
  return 'info';
}
