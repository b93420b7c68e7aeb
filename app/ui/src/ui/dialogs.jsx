// The send, receive and settings dialogs.

import { useEffect, useState } from 'preact/hooks';
import { fmtSize, idPrefix } from '../format.js';
import { findTransfer, sendDialogMode, shareTitle } from '../logic.js';
import { LANG_NAMES, LANGS, PRODUCT, SEP, t } from '../texts.js';
import { ticketValidity } from '../ticket.js';
import { Icon } from './icons.jsx';
import { CopyButton, Dialog, DropZone, FileList, TicketField } from './parts.jsx';

export function SendDialog({ s, c, toast }) {
  const lang = s.lang;
  const L = (k) => t(lang, k);
  const tr = findTransfer(s.transfers, s.sendId);
  const mode = sendDialogMode(tr);
  const close = () => c.closeDialog();
  const stop = (
    <button type="button" class="btn secondary" data-role="stop-share" onClick={() => c.stopShare(tr?.id)}>
      <Icon name="close" size={18} />
      <span>{L('stopShare')}</span>
    </button>
  );
  const closeButton = (
    <button type="button" class="btn secondary" data-role="close" onClick={close}>
      <span>{L('close')}</span>
    </button>
  );

  let body;
  let actions;
  if (mode === 'empty') {
    body = <DropZone s={s} c={c} />;
    actions = closeButton;
  } else if (mode === 'preparing') {
    body = <DropZone s={s} c={c} indexing={tr} />;
    actions = (
      <>
        {stop}
        {closeButton}
      </>
    );
  } else if (mode === 'error') {
    body = (
      <div class="warning" role="alert">
        <Icon name="alert" size={20} />
        <span>{tr.error ?? ''}</span>
      </div>
    );
    actions = (
      <>
        {stop}
        {closeButton}
      </>
    );
  } else {
    body = (
      <div class="send-ready">
        <FileList files={tr.files} lang={lang} withTotal={false} />
        <div class="share-label">{L('ticketLabel')}</div>
        <TicketField ticket={tr.ticket ?? ''} />
        <div class="muted small">{L('shareActive')}</div>
        {tr.receivers && tr.receivers.length > 0 ? (
          <div class="card receivers">
            <div class="card-title">{`${L('receivers')}${SEP}${tr.receivers.length}`}</div>
            <ul>
              {tr.receivers.map((r, i) => (
                <li key={i} class="mono">
                  {r}
                </li>
              ))}
            </ul>
          </div>
        ) : null}
      </div>
    );
    actions = (
      <>
        {stop}
        {tr.ticket ? <CopyButton text={tr.ticket} c={c} lang={lang} primary /> : null}
      </>
    );
  }
  const title = tr && tr.ticket ? shareTitle(tr, lang) : L('send');
  return (
    <Dialog name="send" eyebrow={L('newSend')} title={title} lang={lang} onClose={close} actions={actions} toast={toast}>
      {body}
    </Dialog>
  );
}

export function ReceiveDialog({ s, c, toast }) {
  const lang = s.lang;
  const L = (k) => t(lang, k);
  const [input, setInput] = useState('');
  const validity = ticketValidity(input);
  const blocked = validity !== 'valid' || s.receiveBusy;

  useEffect(() => {
    if (s.dest) c.refreshFreeSpace();
  }, [s.dest]);

  const submit = () => {
    if (!blocked) c.submitReceive(input);
  };
  const message = validity === 'invalid' ? L('ticketBad') : validity === 'valid' ? L('ticketOk') : L('ticketHelp');

  const actions = (
    <>
      <button type="button" class="btn secondary" data-role="cancel" onClick={() => c.closeDialog()}>
        <span>{L('cancel')}</span>
      </button>
      <button type="button" class="btn primary" data-role="submit" disabled={blocked} onClick={submit}>
        <Icon name="receive" size={18} />
        <span>{L('receive')}</span>
      </button>
    </>
  );
  return (
    <Dialog
      name="receive"
      eyebrow={L('receiveEyebrow')}
      title={L('receiveTitle')}
      lang={lang}
      onClose={() => c.closeDialog()}
      actions={actions}
      toast={toast}
    >
      <div class={`ticket-input${validity ? ` is-${validity}` : ''}`}>
        <Icon name="receive" size={18} />
        <input
          data-autofocus
          type="text"
          value={input}
          placeholder={L('ticketPlaceholder')}
          aria-label={L('receiveTitle')}
          autocomplete="off"
          autocorrect="off"
          autocapitalize="off"
          spellcheck={false}
          onInput={(e) => setInput(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              submit();
            }
          }}
        />
        <button
          type="button"
          class="btn small primary"
          data-role="submit-small"
          aria-label={L('receive')}
          disabled={blocked}
          onClick={submit}
        >
          <Icon name="chevron" size={16} />
        </button>
      </div>
      <div class={`ticket-message${validity ? ` is-${validity}` : ''}`} aria-live="polite" data-role="ticket-message">
        {message}
      </div>
      <div class="field">
        <div class="field-label">{L('saveIn')}</div>
        <div class="field-row">
          <div class="field-value" title={s.dest}>
            <Icon name="folder" size={18} />
            <input type="text" readOnly value={s.dest} aria-label={L('saveIn')} />
          </div>
          <button type="button" class="btn secondary" data-role="change" onClick={() => c.chooseDest()}>
            <span>{L('change')}</span>
          </button>
        </div>
        {typeof s.freeSpace === 'number' ? (
          <div class="field-help" data-role="free-space">{`${fmtSize(s.freeSpace)} ${L('freeSpace')}`}</div>
        ) : null}
      </div>
    </Dialog>
  );
}

function Segmented({ label, options, value, onChoose }) {
  return (
    <div class="segmented-row">
      <div class="segmented-label">{label}</div>
      <div class="segmented" role="group" aria-label={label}>
        {options.map((o) => (
          <button
            type="button"
            key={o.value}
            class={`segment${value === o.value ? ' chosen' : ''}`}
            aria-pressed={value === o.value ? 'true' : 'false'}
            data-value={o.value}
            onClick={() => onChoose(o.value)}
          >
            {o.icon ? <Icon name={o.icon} size={16} /> : null}
            <span>{o.label}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

export function SettingsDialog({ s, c, toast }) {
  const lang = s.lang;
  const L = (k) => t(lang, k);
  const info = s.info;
  const hostText = info ? `${info.host}${SEP}${idPrefix(info.nodeId)}` : '';
  const actions = (
    <>
      <button type="button" class="btn secondary" data-role="copy-diag" onClick={() => c.copyDiagnostics()}>
        <Icon name="copy" size={18} />
        <span>{L('copyDiag')}</span>
      </button>
      <button type="button" class="btn primary" data-role="close" onClick={() => c.closeDialog()}>
        <span>{L('close')}</span>
      </button>
    </>
  );
  return (
    <Dialog
      name="settings"
      eyebrow={L('prefsEyebrow')}
      title={L('prefsTitle')}
      lang={lang}
      onClose={() => c.closeDialog()}
      actions={actions}
      toast={toast}
    >
      <div class="field">
        <div class="field-label">{L('thisHost')}</div>
        <div class="field-value">
          <Icon name="devices" size={18} />
          <input type="text" readOnly value={hostText} aria-label={L('thisHost')} data-role="host" />
        </div>
      </div>
      <div class="field">
        <div class="field-label">{L('recvFolder')}</div>
        <div class="field-row">
          <div class="field-value" title={s.dest}>
            <Icon name="folder" size={18} />
            <input type="text" readOnly value={s.dest} aria-label={L('recvFolder')} />
          </div>
          <button type="button" class="btn secondary" data-role="change" onClick={() => c.chooseDest()}>
            <span>{L('change')}</span>
          </button>
        </div>
      </div>
      <div class="card">
        <Segmented
          label={L('theme')}
          value={s.theme}
          onChoose={(v) => c.chooseTheme(v)}
          options={[
            { value: 'dark', label: L('dark'), icon: 'moon' },
            { value: 'light', label: L('light'), icon: 'sun' },
            { value: 'system', label: L('system') },
          ]}
        />
        <Segmented
          label={L('language')}
          value={s.lang}
          onChoose={(v) => c.chooseLang(v)}
          options={LANGS.map((l) => ({ value: l, label: LANG_NAMES[l] }))}
        />
      </div>
      <div class="muted small version">{`${PRODUCT} ${info?.version ?? ''}`}</div>
    </Dialog>
  );
}
