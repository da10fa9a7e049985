// The observation state as the page keeps it, updated by live events.
import type { LiveEvent } from './sharedEvents';

export interface ObsLog {
  time: string;
  source: string;
  message: string;
}

export interface ObsState {
  status: string;
  startTime?: string;
  endTime?: string;
  measurementCount?: number;
  filesGenerated?: number;
  filesTransferred?: number;
  pendingTransfers?: number;
  latestFile?: string;
  lastSyncTime?: string;
  lastTransferError?: string;
  error?: string;
  config?: { sessionName?: string };
  logs?: ObsLog[];
}

const MAX_LOGS = 500;

/** Folds one live event into the observation state the page shows. */
export function applyObservationEvent(s: ObsState, ev: LiveEvent): ObsState {
  const d = (ev.data ?? {}) as Record<string, unknown>;
  switch (ev.type) {
    case 'init':
    case 'status_change':
      return d as unknown as ObsState;
    case 'log':
      return { ...s, logs: [...(s.logs ?? []), d as unknown as ObsLog].slice(-MAX_LOGS) };
    case 'progress':
    case 'file_generated':
    case 'transfer_update':
      return { ...s, ...(d as Partial<ObsState>) };
    default:
      return s;
  }
}
