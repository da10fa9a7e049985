import { describe, expect, it } from 'vitest';
import { applyObservationEvent, type ObsState } from './observation';

describe('applyObservationEvent', () => {
  const base: ObsState = { status: 'running', measurementCount: 1, logs: [{ time: '10:00:00', source: 'rx', message: 'a' }] };

  it('replaces the state on init and status_change', () => {
    expect(applyObservationEvent(base, { type: 'status_change', data: { status: 'completed', logs: [] } }).status).toBe('completed');
  });

  it('appends log lines, keeping the last 500', () => {
    let s = base;
    for (let i = 0; i < 600; i++) s = applyObservationEvent(s, { type: 'log', data: { time: 't', source: 'system', message: `m${i}` } });
    expect(s.logs?.length).toBe(500);
    expect(s.logs?.[499].message).toBe('m599');
  });

  it('merges counters and ignores unknown events', () => {
    const s = applyObservationEvent(base, { type: 'progress', data: { measurementCount: 7, lastMeasurementTime: '10:00:07' } });
    expect(s.measurementCount).toBe(7);
    expect(s.logs).toBe(base.logs);
    expect(applyObservationEvent(s, { type: 'something_new', data: 1 })).toBe(s);
  });
});
