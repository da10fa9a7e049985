import { useCallback, useRef, useState } from 'preact/hooks';
import { api, errorMessage } from '../lib/api';
import { readEventStream } from '../lib/sse';
import type { StreamState } from './common';

/**
 * Runs one event-stream request (POST body or GET) and collects its lines live.
 * `judge` decides from the lines whether the operation succeeded once the stream has ended.
 */
export function useEventStream() {
  const [lines, setLines] = useState<string[]>([]);
  const [state, setState] = useState<StreamState>('idle');
  const [error, setError] = useState<string>('');
  const running = useRef(false);

  const run = useCallback(async (path: string, body: unknown, judge: (lines: string[]) => boolean) => {
    if (running.current) return;
    running.current = true;
    const got: string[] = [];
    setLines([]);
    setError('');
    setState('running');
    try {
      const res = await api(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
        body: JSON.stringify(body),
      });
      if (!res.body) throw new Error('empty reply');
      await readEventStream(res.body, (line) => {
        got.push(line);
        setLines([...got]);
      });
      setState(judge(got) ? 'ok' : 'failed');
    } catch (e) {
      setError(errorMessage(e));
      setState('failed');
    } finally {
      running.current = false;
    }
  }, []);

  return { lines, state, error, run };
}
