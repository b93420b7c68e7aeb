// The root of the window.

import { useEffect } from 'preact/hooks';
import { useStore } from '../store.js';
import { t } from '../texts.js';
import { ReceiveDialog, SendDialog, SettingsDialog } from './dialogs.jsx';
import { Icon } from './icons.jsx';
import { Details, Sidebar, StatusBar, Toolbar, TransferTable } from './main-screens.jsx';
import { DropZone, Toast } from './parts.jsx';

export function App({ c }) {
  const s = useStore(c.store);
  const lang = s.lang;

  useEffect(() => {
    const onKey = (e) => {
      if (c.shortcut(e)) e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [c]);

  const any = s.transfers.length > 0;
  // While a dialog is open the page behind it takes no focus, and the toast
  // shows inside the dialog.
  const behind = s.dialog != null;
  const toast = <Toast toast={s.toast} lang={lang} onClose={() => c.hideToast()} />;
  return (
    <div class="app">
      <Toolbar s={s} c={c} inert={behind} />
      <div class="main" inert={behind}>
        <Sidebar s={s} c={c} />
        <main class="content">
          {any ? (
            <>
              <TransferTable s={s} c={c} />
              <div class="drop-hint">
                <Icon name="send" size={15} />
                <span>{t(lang, 'dropHint')}</span>
              </div>
              <Details s={s} c={c} />
            </>
          ) : (
            <DropZone s={s} c={c} full />
          )}
        </main>
      </div>
      {behind ? null : toast}
      <StatusBar s={s} inert={behind} />
      {s.dragOver && any && s.dialog == null ? (
        <div class="drag-overlay" data-role="drag-overlay">
          <Icon name="receive" size={32} />
          <div class="dz-title">{t(lang, 'dropTitleOver')}</div>
        </div>
      ) : null}
      {s.dialog === 'send' ? <SendDialog s={s} c={c} toast={toast} /> : null}
      {s.dialog === 'receive' ? <ReceiveDialog s={s} c={c} toast={toast} /> : null}
      {s.dialog === 'settings' ? <SettingsDialog s={s} c={c} toast={toast} /> : null}
    </div>
  );
}
