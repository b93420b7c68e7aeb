// Pieces shared by several screens. Every text goes in as a text node.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { COPIED_MS } from '../controller.js';
import { fmtSize, percentText } from '../format.js';
import { countText, fileIcon, fileListView, progressLook, statePill } from '../logic.js';
import { A11Y, SEP, t } from '../texts.js';
import { Icon } from './icons.jsx';

export function IconButton({ icon, label, onClick, disabled, size = 20 }) {
  return (
    <button type="button" class="icon-btn" aria-label={label} title={label} onClick={onClick} disabled={disabled}>
      <Icon name={icon} size={size} />
    </button>
  );
}

export function Pill({ transfer, lang }) {
  const pill = statePill(transfer);
  return (
    <span class={`pill tone-${pill.tone}`}>
      {pill.icon ? <Icon name={pill.icon} size={13} /> : <span class="pill-dot" aria-hidden="true" />}
      <span class="pill-label">{t(lang, pill.label)}</span>
    </span>
  );
}

// The fill covers the whole track and is clipped, so the active gradient always
// spans the track whatever the value.
export function Bar({ value, look, label, small }) {
  const fraction = Math.min(1, Math.max(0, value || 0));
  const percent = Math.round(fraction * 100);
  return (
    <div
      class={`bar look-${look}${small ? ' small' : ''}`}
      role="progressbar"
      aria-label={label ?? A11Y.progress}
      aria-valuemin="0"
      aria-valuemax="100"
      aria-valuenow={String(percent)}
    >
      <div class="bar-fill" style={{ clipPath: `inset(0 ${100 - fraction * 100}% 0 0 round 999px)` }} />
    </div>
  );
}

export function RowProgress({ value, transfer }) {
  return (
    <div class="row-progress">
      <Bar value={value} look={progressLook(transfer)} small />
      <span class="row-percent">{percentText(value)}</span>
    </div>
  );
}

export function FileList({ files, lang, withTotal = true }) {
  const view = fileListView(files);
  return (
    <ul class="file-list" aria-label={A11Y.fileList}>
      {view.shown.map((f, i) => (
        <li class="file-row" key={i}>
          <Icon name={fileIcon(f.name)} size={16} />
          <span class="file-name" title={f.name}>
            {f.name}
          </span>
          <span class="file-size num">{f.size == null ? '' : fmtSize(f.size)}</span>
          <span class="file-check">
            {f.done ? (
              <span role="img" aria-label={A11Y.verified}>
                <Icon name="check" size={16} />
              </span>
            ) : null}
          </span>
        </li>
      ))}
      {view.hidden > 0 ? <li class="file-row more">{`… +${view.hidden}`}</li> : null}
      {withTotal ? (
        <li class="file-row total">
          <span class="file-total-count">{`${view.count} ${t(lang, 'items')}`}</span>
          <span class="file-size num">{view.totalSize > 0 ? fmtSize(view.totalSize) : ''}</span>
        </li>
      ) : null}
    </ul>
  );
}

export function TicketField({ ticket }) {
  const selectAll = (e) => {
    const el = e.currentTarget;
    el.select();
  };
  return (
    <input
      class="ticket-field mono"
      type="text"
      readOnly
      value={ticket}
      aria-label={A11Y.ticket}
      spellcheck={false}
      onFocus={selectAll}
      onMouseUp={(e) => e.preventDefault()}
    />
  );
}

// Shows "copied" for a while after each successful copy; every copy has its own timer.
export function CopyButton({ text, c, lang, primary }) {
  const [pending, setPending] = useState(0);
  const timers = useRef(new Set());
  useEffect(() => () => timers.current.forEach((id) => clearTimeout(id)), []);
  const onClick = async () => {
    if (!(await c.copyText(text))) return;
    setPending((n) => n + 1);
    const id = setTimeout(() => {
      timers.current.delete(id);
      setPending((n) => n - 1);
    }, COPIED_MS);
    timers.current.add(id);
  };
  return (
    <button type="button" class={primary ? 'btn primary' : 'btn secondary'} onClick={onClick} data-role="copy">
      <Icon name={pending > 0 ? 'check' : 'copy'} size={18} />
      <span>{t(lang, pending > 0 ? 'copied' : 'copyTicket')}</span>
    </button>
  );
}

export function DropZone({ s, c, indexing, full }) {
  const lang = s.lang;
  const dragging = s.dragOver && !indexing;
  const pulsing = dragging || !!indexing;
  let icon = 'send';
  let title = t(lang, 'dropTitle');
  if (indexing) {
    icon = 'film';
    title = t(lang, 'preparing');
  } else if (dragging) {
    icon = 'receive';
    title = t(lang, 'dropTitleOver');
  }
  return (
    <div class={`dropzone${full ? ' full' : ''}${dragging ? ' over' : ''}${pulsing ? ' pulsing' : ''}`} data-role="dropzone">
      <div class="rings" aria-hidden="true">
        <span class="ring r1" />
        <span class="ring r2" />
        <span class="ring r3" />
      </div>
      <div class="dz-content">
        <div class="dz-icon">
          <Icon name={icon} size={30} />
        </div>
        <div class="dz-title">{title}</div>
        {indexing ? (
          <>
            <div class="dz-sub">{`${countText(indexing.count, lang)}${SEP}${fmtSize(indexing.total)}`}</div>
            <div class="dz-progress">
              <div class="dz-progress-label">
                <span>{t(lang, 'computing')}</span>
                <span class="num">
                  {percentText(indexing.total > 0 ? Math.min(1, indexing.done / indexing.total) : 0)}
                </span>
              </div>
              <Bar value={indexing.total > 0 ? indexing.done / indexing.total : 0} look="active" label={t(lang, 'computing')} small />
            </div>
          </>
        ) : dragging ? null : (
          <>
            <div class="dz-sub">{t(lang, 'dropSub')}</div>
            <div class="dz-buttons">
              <button type="button" class="btn secondary" onClick={() => c.pickFiles()}>
                <Icon name="file" size={18} />
                <span>{t(lang, 'pickFiles')}</span>
              </button>
              <button type="button" class="btn secondary" onClick={() => c.pickFolder()}>
                <Icon name="folder" size={18} />
                <span>{t(lang, 'pickFolder')}</span>
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

function focusables(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

// A dialog keeps the focus: it takes it on opening (the control marked
// data-autofocus, else the first control of its body, else its first control),
// Tab and Shift+Tab cycle inside it, and on closing the focus goes back to the
// control that had it before, when that control is still there.
function useDialogFocus(box) {
  useLayoutEffect(() => {
    const opener = box.current.ownerDocument.activeElement;
    const first =
      box.current.querySelector('[data-autofocus]') ??
      focusables(box.current.querySelector('.dialog-body'))[0] ??
      focusables(box.current)[0];
    first?.focus();
    // After the render that closes the dialog, once the page behind is no longer inert.
    return () =>
      queueMicrotask(() => {
        if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
      });
  }, []);
}

function trapTab(e) {
  if (e.key !== 'Tab') return;
  const list = focusables(e.currentTarget);
  if (list.length === 0) return;
  const active = e.currentTarget.ownerDocument.activeElement;
  const at = list.indexOf(active);
  if (e.shiftKey && at <= 0) {
    e.preventDefault();
    list[list.length - 1].focus();
  } else if (!e.shiftKey && (at === -1 || at === list.length - 1)) {
    e.preventDefault();
    list[0].focus();
  }
}

export function Dialog({ eyebrow, title, lang, onClose, actions, children, name, toast }) {
  const closeLabel = t(lang, 'close');
  const box = useRef(null);
  useDialogFocus(box);
  return (
    <div
      class="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="dialog" role="dialog" aria-modal="true" aria-label={title} data-dialog={name} ref={box} onKeyDown={trapTab}>
        <header class="dialog-head">
          <div class="dialog-titles">
            {eyebrow ? <div class="eyebrow">{eyebrow}</div> : null}
            <h2 class="dialog-title">{title}</h2>
          </div>
          <IconButton icon="close" label={closeLabel} onClick={onClose} />
        </header>
        <div class="dialog-body">{children}</div>
        {toast}
        {actions ? <footer class="dialog-actions">{actions}</footer> : null}
      </div>
    </div>
  );
}

const TOAST_ICONS = { success: 'check', error: 'alert', info: 'receive' };

export function Toast({ toast, lang, onClose }) {
  if (!toast) return null;
  return (
    <div class={`toast tone-${toast.tone}`} role={toast.tone === 'error' ? 'alert' : 'status'}>
      <span class="toast-icon">
        <Icon name={TOAST_ICONS[toast.tone] ?? 'receive'} size={18} />
      </span>
      <span class="toast-message">{toast.message}</span>
      <IconButton icon="close" label={t(lang, 'close')} onClick={onClose} size={16} />
    </div>
  );
}
