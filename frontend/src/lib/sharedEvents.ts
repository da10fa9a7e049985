// One live observation event stream per browser, shared by its tabs. Each open stream holds one
// of the handful of HTTP/1.1 connections a browser allows per server, so only one tab (the leader)
// reads GET /api/observation/events and passes every event to the others over a BroadcastChannel.
// The leader is chosen with the Web Locks API where the page is a secure context, otherwise by a
// heartbeat on the channel; when the leader's tab closes, another takes over.
import { api } from './api';
import { readEventStream } from './sse';

export interface LiveEvent {
  type: string;
  data: unknown;
}

type Listener = (ev: LiveEvent) => void;
type Msg = { kind: 'event'; ev: LiveEvent } | { kind: 'hb'; id: string } | { kind: 'claim'; id: string };

const CHANNEL = 'quelvane-observation-events';
const EVENTS_PATH = '/api/observation/events';
const HEARTBEAT_MS = 2000;
const LEADER_TIMEOUT_MS = 5000;
const RETRY_MS = 3000;

/** Parses one event's text; null for anything that is not a {"type", "data"} object. */
export function parseLiveEvent(text: string): LiveEvent | null {
  try {
    const v: unknown = JSON.parse(text);
    if (v && typeof v === 'object' && typeof (v as LiveEvent).type === 'string') return v as LiveEvent;
  } catch {
    /* not JSON: ignored */
  }
  return null;
}

class SharedStream {
  private listeners = new Set<Listener>();
  private channel: BroadcastChannel | null = null;
  private readonly id = Math.random().toString(36).slice(2) + Date.now().toString(36);
  private leader = false;
  private abort: AbortController | null = null;
  private releaseLock: (() => void) | null = null;
  private timers: number[] = [];
  private lastHeartbeat = 0;

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    if (this.listeners.size === 1) this.start();
    return () => {
      this.listeners.delete(l);
      if (this.listeners.size === 0) this.stop();
    };
  }

  private deliver(ev: LiveEvent) {
    for (const l of this.listeners) l(ev);
  }

  private start() {
    if (typeof BroadcastChannel === 'undefined') {
      this.becomeLeader();
      return;
    }
    this.channel = new BroadcastChannel(CHANNEL);
    this.channel.onmessage = (e: MessageEvent<Msg>) => this.onMessage(e.data);
    if (typeof navigator !== 'undefined' && navigator.locks) {
      void navigator.locks.request(CHANNEL, () => {
        if (this.listeners.size === 0) return undefined;
        return new Promise<void>((release) => {
          this.releaseLock = release;
          this.becomeLeader();
        });
      });
    } else {
      this.lastHeartbeat = Date.now();
      this.timers.push(window.setInterval(() => this.tick(), HEARTBEAT_MS));
      this.tick();
    }
  }

  private stop() {
    this.resign();
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
    this.channel?.close();
    this.channel = null;
  }

  private onMessage(m: Msg) {
    if (m.kind === 'event') this.deliver(m.ev);
    else if (m.kind === 'hb' || m.kind === 'claim') {
      this.lastHeartbeat = Date.now();
      // Two leaders after a split: the smaller id keeps the stream.
      if (this.leader && !this.releaseLock && m.id < this.id) this.resign();
    }
  }

  /** Heartbeat election, for pages without Web Locks (plain http on a LAN address). */
  private tick() {
    if (this.leader) {
      this.channel?.postMessage({ kind: 'hb', id: this.id } satisfies Msg);
      return;
    }
    if (Date.now() - this.lastHeartbeat < LEADER_TIMEOUT_MS) return;
    this.channel?.postMessage({ kind: 'claim', id: this.id } satisfies Msg);
    const claimedAt = Date.now();
    window.setTimeout(() => {
      if (!this.leader && this.lastHeartbeat < claimedAt && this.listeners.size > 0) this.becomeLeader();
    }, 300);
  }

  private becomeLeader() {
    this.leader = true;
    void this.readLoop();
  }

  private resign() {
    this.leader = false;
    this.abort?.abort();
    this.abort = null;
    this.releaseLock?.();
    this.releaseLock = null;
  }

  private async readLoop() {
    while (this.leader) {
      const abort = new AbortController();
      this.abort = abort;
      try {
        const res = await api(EVENTS_PATH, { signal: abort.signal, headers: { Accept: 'text/event-stream' } });
        if (res.body) {
          await readEventStream(res.body, (text) => {
            const ev = parseLiveEvent(text);
            if (!ev) return;
            this.deliver(ev);
            this.channel?.postMessage({ kind: 'event', ev } satisfies Msg);
          });
        }
      } catch {
        /* dropped stream or server restart: retry below */
      }
      if (!this.leader) break;
      await new Promise((r) => setTimeout(r, RETRY_MS));
    }
  }
}

const shared = new SharedStream();

/** Live observation events for this tab; the returned function unsubscribes. */
export function subscribeObservationEvents(listener: Listener): () => void {
  return shared.subscribe(listener);
}
