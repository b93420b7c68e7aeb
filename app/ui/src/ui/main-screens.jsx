// The main window: toolbar, sidebar, transfer table, details panel, status bar.

import { fmtRate, fmtSize, shortId } from '../format.js';
import {
  canOpen,
  canPause,
  canRemove,
  canResume,
  countText,
  FILTERS,
  filterCounts,
  infoRows,
  leftCell,
  offeredTabs,
  progressValue,
  shownSelection,
  shownTab,
  sizeCell,
  speedCell,
  statusFigures,
  visibleRows,
} from '../logic.js';
import { A11Y, MISSING, PRODUCT, SEP, t } from '../texts.js';
import { Icon, Logo } from './icons.jsx';
import { CopyButton, FileList, IconButton, Pill, RowProgress, TicketField } from './parts.jsx';

export function Toolbar({ s, c, inert }) {
  const L = (k) => t(s.lang, k);
  const sel = shownSelection(s);
  const dark = c.appliedTheme() === 'dark';
  return (
    <header class="toolbar" inert={inert}>
      <div class="brand">
        <Logo />
        <span class="brand-name">{PRODUCT}</span>
      </div>
      <button type="button" class="btn primary" data-role="send" onClick={() => c.openDialog('send')}>
        <Icon name="send" size={18} />
        <span>{L('send')}</span>
      </button>
      <button type="button" class="btn secondary" data-role="receive" onClick={() => c.openDialog('receive')}>
        <Icon name="receive" size={18} />
        <span>{L('receive')}</span>
      </button>
      <div class="tool-group">
        <IconButton icon="play" label={L('resume')} disabled={!canResume(sel)} onClick={() => c.resume(sel.id)} />
        <IconButton icon="pause" label={L('pause')} disabled={!canPause(sel)} onClick={() => c.pause(sel.id)} />
        <IconButton icon="trash" label={L('remove')} disabled={!canRemove(sel)} onClick={() => c.remove(sel.id)} />
        <IconButton icon="folder" label={L('openFolder')} disabled={!canOpen(sel)} onClick={() => c.open(sel.id)} />
      </div>
      <label class="search">
        <Icon name="search" size={16} />
        <input
          type="search"
          placeholder={L('search')}
          aria-label={L('search')}
          value={s.query}
          onInput={(e) => c.setQuery(e.currentTarget.value)}
        />
      </label>
      <IconButton
        icon={dark ? 'sun' : 'moon'}
        label={L(dark ? 'themeToLight' : 'themeToDark')}
        onClick={() => c.toggleTheme()}
      />
      <IconButton icon="settings" label={L('settings')} onClick={() => c.openDialog('settings')} />
    </header>
  );
}

export function Sidebar({ s, c }) {
  const L = (k) => t(s.lang, k);
  const counts = filterCounts(s.transfers);
  return (
    <nav class="sidebar" aria-label={A11Y.sidebar}>
      <div class="section-title">{L('transfers')}</div>
      <ul class="filters">
        {FILTERS.map((f) => (
          <li key={f.id}>
            <button
              type="button"
              class={`filter${s.filter === f.id ? ' chosen' : ''}`}
              aria-pressed={s.filter === f.id ? 'true' : 'false'}
              data-filter={f.id}
              onClick={() => c.setFilter(f.id)}
            >
              <Icon name={f.icon} size={18} />
              <span class="filter-label">{L(f.label)}</span>
              <span class="filter-count num">{String(counts[f.id])}</span>
            </button>
          </li>
        ))}
      </ul>
      <div class="host-box">
        <div class="host-label">{L('thisHost')}</div>
        <div class="host-name">{s.info?.host ?? ''}</div>
        <div class="host-id mono">{shortId(s.info?.nodeId)}</div>
      </div>
    </nav>
  );
}

// Arrow keys, Home and End move the focus along the rows; a focused row is the
// selected one, so the keys and the toolbar always act on the same transfer.
function neighbourRow(row, key) {
  if (key === 'ArrowDown') return row.nextElementSibling;
  if (key === 'ArrowUp') return row.previousElementSibling;
  if (key === 'Home') return row.parentElement.firstElementChild;
  if (key === 'End') return row.parentElement.lastElementChild;
  return undefined;
}

function Row({ tr, s, c, selected, tabStop }) {
  const lang = s.lang;
  return (
    <tr
      class={`row${selected ? ' selected' : ''}`}
      tabIndex={tabStop ? 0 : -1}
      aria-selected={selected ? 'true' : 'false'}
      data-id={String(tr.id)}
      onClick={() => c.select(tr.id)}
      onFocus={(e) => {
        if (e.target === e.currentTarget && !selected) c.select(tr.id);
      }}
      onDblClick={() => c.open(tr.id)}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        const next = neighbourRow(e.currentTarget, e.key);
        if (next !== undefined) {
          e.preventDefault();
          next?.focus();
          return;
        }
        if (c.rowKey(tr, e.key)) e.preventDefault();
      }}
    >
      <td class={`cell-dir dir-${tr.dir}`}>
        <Icon name={tr.dir === 'in' ? 'receive' : 'send'} size={15} />
      </td>
      <td class="cell-name">
        <div class="name-main" title={tr.name}>
          {tr.name}
        </div>
        <div class="name-sub">{countText(tr.count, lang)}</div>
      </td>
      <td class="cell-size num">{sizeCell(tr)}</td>
      <td class="cell-progress">
        <RowProgress value={progressValue(tr)} transfer={tr} />
      </td>
      <td class="cell-speed num">{speedCell(tr)}</td>
      <td class="cell-left num">{leftCell(tr, lang)}</td>
      <td class="cell-peer" title={tr.peer}>
        {tr.peer}
      </td>
      <td class="cell-state">
        <Pill transfer={tr} lang={lang} />
      </td>
    </tr>
  );
}

export function TransferTable({ s, c }) {
  const L = (k) => t(s.lang, k);
  const rows = visibleRows(s.transfers, s.filter, s.query);
  const selectedId = shownSelection(s)?.id;
  // The table is one Tab stop: the selected row, else the first.
  const stopId = selectedId ?? rows[0]?.id;
  return (
    <div class="table-wrap">
      <table class="transfers">
        <colgroup>
          <col class="c-dir" />
          <col class="c-name" />
          <col class="c-size" />
          <col class="c-progress" />
          <col class="c-speed" />
          <col class="c-left" />
          <col class="c-peer" />
          <col class="c-state" />
        </colgroup>
        <thead>
          <tr>
            <th />
            <th>{L('thName')}</th>
            <th class="num">{L('thSize')}</th>
            <th>{L('thProgress')}</th>
            <th class="num">{L('thSpeed')}</th>
            <th class="num">{L('thLeft')}</th>
            <th>{L('thPeer')}</th>
            <th>{L('thState')}</th>
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 ? (
            <tr class="empty-row" data-role="no-match">
              <td colSpan={8}>{L('noMatch')}</td>
            </tr>
          ) : (
            rows.map((tr) => (
              <Row key={tr.id} tr={tr} s={s} c={c} selected={tr.id === selectedId} tabStop={tr.id === stopId} />
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}

const TAB_META = {
  files: { icon: 'file', label: 'tabFiles' },
  info: { icon: 'list', label: 'tabInfo' },
  share: { icon: 'link', label: 'tabShare' },
};

function FilesBody({ tr, lang }) {
  if (tr.files && tr.files.length > 0) return <FileList files={tr.files} lang={lang} />;
  if (tr.total) return <div class="muted">{`${countText(tr.count, lang)}${SEP}${fmtSize(tr.total)}`}</div>;
  return <div class="muted">…</div>;
}

function InfoBody({ tr, lang }) {
  return (
    <dl class="kv">
      {infoRows(tr, lang).map(([label, value], i) => (
        <div class="kv-row" key={i}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function ShareBody({ tr, s, c }) {
  const lang = s.lang;
  if (!tr.ticket) return <div class="muted">{t(lang, 'preparing')}</div>;
  return (
    <div class="share">
      <div class="share-label">{t(lang, 'ticketLabel')}</div>
      <div class="share-row">
        <TicketField ticket={tr.ticket} />
        <CopyButton text={tr.ticket} c={c} lang={lang} primary />
        <button type="button" class="btn secondary" data-role="stop-share" onClick={() => c.remove(tr.id)}>
          <Icon name="close" size={18} />
          <span>{t(lang, 'stopShare')}</span>
        </button>
      </div>
    </div>
  );
}

export function Details({ s, c }) {
  const lang = s.lang;
  const tr = shownSelection(s);
  const tab = shownTab(tr, s.tab);
  return (
    <section class="details" aria-label={A11Y.details}>
      <div class="details-head">
        <div class="details-name" title={tr?.name ?? ''}>
          {tr?.name ?? ''}
        </div>
        <div class="tabs" role="tablist">
          {offeredTabs(tr).map((id) => (
            <button
              type="button"
              role="tab"
              key={id}
              class={`tab${tab === id ? ' chosen' : ''}`}
              aria-selected={tab === id ? 'true' : 'false'}
              data-tab={id}
              onClick={() => c.setTab(id)}
            >
              <Icon name={TAB_META[id].icon} size={16} />
              <span>{t(lang, TAB_META[id].label)}</span>
            </button>
          ))}
        </div>
      </div>
      <div class="details-body" role="tabpanel">
        {!tr ? (
          <div class="muted">{t(lang, 'noSelection')}</div>
        ) : tab === 'info' ? (
          <InfoBody tr={tr} lang={lang} />
        ) : tab === 'share' ? (
          <ShareBody tr={tr} s={s} c={c} />
        ) : (
          <FilesBody tr={tr} lang={lang} />
        )}
      </div>
    </section>
  );
}

export function StatusBar({ s, inert }) {
  const L = (k) => t(s.lang, k);
  const figures = statusFigures(s.transfers);
  return (
    <footer class="statusbar" inert={inert}>
      <span class="status-item" data-role="rate-in">
        <Icon name="receive" size={14} />
        <span class="num">{fmtRate(figures.rateIn)}</span>
      </span>
      <span class="status-item" data-role="rate-out">
        <Icon name="send" size={14} />
        <span class="num">{figures.rateOut > 0 ? fmtRate(figures.rateOut) : MISSING}</span>
      </span>
      <span class="status-item" data-role="running">{`${figures.running} ${L('active')}`}</span>
      <span class="status-spacer" />
      <span class="status-item">
        <span class="online-dot" aria-hidden="true" />
        <span>{L('online')}</span>
      </span>
      <span class="status-item">
        <Icon name="relay" size={14} />
        <span>{L('relays')}</span>
      </span>
      <span class="status-item">
        <Icon name="lock" size={14} />
        <span>{L('encrypted')}</span>
      </span>
    </footer>
  );
}
