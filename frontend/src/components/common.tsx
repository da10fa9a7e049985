import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { formatProgress } from '../lib/format';
import type { Progress } from '../lib/api';
import { lineTone } from '../lib/sse';
import { t } from '../i18n';

export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role="status" aria-label={label ?? t('working')} />;
}

export function ProgressBar({ progress, label }: { progress: Progress; label: string }) {
  const known = progress.total != null && progress.total > 0;
  return (
    <div class="progress" data-testid="progress">
      <div class="progress-label">
        <Spinner /> {label.replace('%s', formatProgress(progress.loaded, progress.total))}
      </div>
      {known ? (
        <progress max={progress.total ?? 0} value={progress.loaded} aria-label={label} />
      ) : (
        <progress aria-label={label} />
      )}
    </div>
  );
}

export type StreamState = 'idle' | 'running' | 'ok' | 'failed';

/** Live lines of an event-stream operation, its spinner while running and its final state. */
export function StreamLog({ title, lines, state, error }: { title: string; lines: string[]; state: StreamState; error?: string }) {
  const box = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines.length]);
  if (state === 'idle') return null;
  return (
    <section class="streamlog" aria-label={title} data-testid="stream-log" data-state={state}>
      <header>
        <strong>{title}</strong>
        {state === 'running' && <Spinner />}
        {state === 'ok' && <span class="badge ok">✓ {t('done')}</span>}
        {state === 'failed' && <span class="badge error">✗ {t('failed')}</span>}
      </header>
      <pre ref={box} aria-live="polite" tabIndex={0}>
        {lines.map((l, i) => (
          <div key={i} class={`line ${lineTone(l)}`}>
            {l === '' ? '\u00a0' : l}
          </div>
        ))}
        {error && <div class="line error">{error}</div>}
      </pre>
    </section>
  );
}

export function Notice({ kind, children, onClose }: { kind: 'ok' | 'error' | 'info'; children: ComponentChildren; onClose?: () => void }) {
  return (
    <div class={`notice ${kind}`} role={kind === 'error' ? 'alert' : 'status'}>
      <span>{children}</span>
      {onClose && (
        <button type="button" class="icon" onClick={onClose} aria-label={t('close')}>
          ×
        </button>
      )}
    </div>
  );
}

/** A modal confirmation built on <dialog>: focus is kept inside and Escape cancels. */
export function ConfirmDialog({
  title,
  children,
  confirmLabel,
  danger,
  onConfirm,
  onCancel,
}: {
  title: string;
  children: ComponentChildren;
  confirmLabel: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => d?.close();
  }, []);
  return (
    <dialog ref={ref} class="dialog" aria-labelledby="dialog-title" onCancel={(e) => { e.preventDefault(); onCancel(); }}>
      <h2 id="dialog-title">{title}</h2>
      <div class="dialog-body">{children}</div>
      <div class="dialog-actions">
        <button type="button" onClick={onCancel} autofocus>
          {t('cancel')}
        </button>
        <button type="button" class={danger ? 'danger' : 'primary'} onClick={onConfirm}>
          {confirmLabel}
        </button>
      </div>
    </dialog>
  );
}

/** A modal that shows content (e.g. a JSON text) with a close button. */
export function InfoDialog({ title, children, onClose }: { title: string; children: ComponentChildren; onClose: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => d?.close();
  }, []);
  return (
    <dialog ref={ref} class="dialog wide" aria-labelledby="info-title" onCancel={(e) => { e.preventDefault(); onClose(); }}>
      <h2 id="info-title">{title}</h2>
      <div class="dialog-body">{children}</div>
      <div class="dialog-actions">
        <button type="button" onClick={onClose} autofocus>
          {t('close')}
        </button>
      </div>
    </dialog>
  );
}

export function Unavailable({ title, onRetry }: { title: string; onRetry: () => void }) {
  return (
    <div class="card unavailable" data-testid="unavailable">
      <h2>{title}</h2>
      <p class="big">{t('notAvailableTitle')}</p>
      <p class="muted">{t('notAvailableBody')}</p>
      <button type="button" onClick={onRetry}>
        {t('retry')}
      </button>
    </div>
  );
}
